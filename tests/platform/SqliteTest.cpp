// The SQLite wrapper's kept statements: a text is found again by its
// address, but only while that address still holds the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sqlite.h"
#include "TempHome.h"

namespace {

TEST(SqliteKeptStatements, AReusedBufferRunsItsNewText) {
  TempHome home;
  qvsql::Database db;
  std::string error;
  ASSERT_TRUE(db.open(std::string(std::getenv("QUORVEL_HOME")) + "/t.db", error)) << error;
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  char sql[64];
  for (int v : {1, 2, 3, 2}) {
    std::snprintf(sql, sizeof sql, "INSERT INTO t VALUES (%d)", v);
    ASSERT_TRUE(db.execCached(sql));
    qvsql::Statement written = db.prepareCached(sql);  // the same text by the same address
    ASSERT_TRUE(written.run());
  }
  std::string values;
  ASSERT_TRUE(db.queryText("SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY rowid)", values));
  EXPECT_EQ("1,1,2,2,3,3,2,2", values);
}

}  // namespace
