// The settings manager: typed values, categories of full names, durability
// across a reopen, and the mode-change event.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingFacade.h"
#include "TempHome.h"
#include "platform/NR_Constants.h"
#include "platform/Settings.h"

namespace {

using Type = QuorvelSettingMgr::Type;

// Fixture giving each test its own TempHome; settings go through mgr(), and rawRow() reads the
// settings.db file directly to check what was actually written.
class SettingsTest : public ::testing::Test {
 protected:
  // Asked for anew each time: a reopen invalidates the old instance.
  QuorvelSettingMgr& mgr() {
    QuorvelSettingMgr* m = QuorvelSettingMgr::getSettingMgrInstance();
    // A null instance would otherwise become a null reference; aborting instead stops the whole
    // run and prints the home path to help diagnose it.
    if (m == nullptr) {
      std::fprintf(stderr, "no settings manager under %s\n", home.path().c_str());
      std::abort();
    }
    return *m;
  }

  // The row as another process (nrctl, the UI) sees it in the file.
  bool rawRow(int category, const std::string& key, std::string& type, std::string& value) {
    sqlite3* raw = nullptr;
    // A separate read-only connection sees only what the manager has already committed to the
    // file, not anything held in its own connection.
    int rc = sqlite3_open_v2(home.file("settings.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The guard closes the handle on every return path, including a failed open, where SQLite may
    // still return a handle; closing a null handle does nothing.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) return false;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT type, value FROM settings WHERE category = ?1 AND key = ?2", -1, &s,
                       nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(s, &sqlite3_finalize);
    sqlite3_bind_int(s, 1, category);
    // SQLITE_TRANSIENT makes SQLite copy the key, so the bound text does not depend on how long
    // the caller's string lives.
    sqlite3_bind_text(s, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    // Anything but a row (no such setting, or an error) returns false and leaves type and value
    // unchanged.
    if (sqlite3_step(s) != SQLITE_ROW) return false;
    type = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    value = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    return true;
  }

  // What list() shows besides the shipped defaults.
  std::vector<QuorvelSettingMgr::Entry> listWithoutDefaults() {
    std::vector<QuorvelSettingMgr::Entry> out;
    // Keeps the order of list(). A user value stored under a default's category and key is dropped
    // as well, because only the pair is compared.
    for (const auto& e : mgr().list()) {
      bool isDefault = false;
      for (const auto& d : QuorvelSettingMgr::defaults()) isDefault = isDefault || (d.category == e.category && d.key == e.key);
      if (!isDefault) out.push_back(e);
    }
    return out;
  }

  TempHome home;
};

TEST_F(SettingsTest, TypedValuesAreCommittedAndSurviveAReopen) {
  const qvTypes::String text = L"gr\u00fc\u00df \u6f22 \U0001F600 \"q\" \\ \n end";
  // INT_MIN and INT_MAX check that the text stored in the row holds the full range of int without
  // loss.
  ASSERT_EQ(0, mgr().setInt(1, "Low", INT_MIN));
  ASSERT_EQ(0, mgr().setInt(1, "High", INT_MAX));
  ASSERT_EQ(0, mgr().setBoolean(8, "Yes", true));
  ASSERT_EQ(0, mgr().setBoolean(8, "No", false));
  ASSERT_EQ(0, mgr().setString(11, "Bypass.SessionProfile", text));
  ASSERT_EQ(0, mgr().setString(10, "Empty", L""));

  // Committed: another connection reads the documented row format at once.
  std::string type;
  std::string value;
  ASSERT_TRUE(rawRow(1, "Low", type, value));
  EXPECT_EQ("int", type);
  EXPECT_EQ(std::to_string(INT_MIN), value);
  ASSERT_TRUE(rawRow(8, "Yes", type, value));
  EXPECT_EQ("boolean", type);
  EXPECT_EQ("true", value);
  ASSERT_TRUE(rawRow(11, "Bypass.SessionProfile", type, value));
  EXPECT_EQ("string", type);
  // The row holds the string as UTF-8: the u-umlaut is two bytes, the CJK character three and the
  // emoji four, with quote, backslash and newline stored as they are.
  EXPECT_EQ("gr\xc3\xbc\xc3\x9f \xe6\xbc\xa2 \xf0\x9f\x98\x80 \"q\" \\ \n end", value);

  // Reopening forces every read below to come from the file rather than from anything cached in
  // the old instance.
  TempHome::closeAll();
  int low = 0;
  int high = 0;
  bool yes = false;
  // Each variable starts with the opposite of its expected value, so a read that changed nothing
  // would fail the check.
  bool no = true;
  qvTypes::String s;
  // A non-empty start shows that an empty stored string is really written back to the caller.
  qvTypes::String empty = L"x";
  EXPECT_EQ(0, mgr().getInt(1, "Low", low));
  EXPECT_EQ(0, mgr().getInt(1, "High", high));
  EXPECT_EQ(0, mgr().getBoolean(8, "Yes", yes));
  EXPECT_EQ(0, mgr().getBoolean(8, "No", no));
  EXPECT_EQ(0, mgr().getString(11, "Bypass.SessionProfile", s));
  EXPECT_EQ(0, mgr().getString(10, "Empty", empty));
  EXPECT_EQ(INT_MIN, low);
  EXPECT_EQ(INT_MAX, high);
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  EXPECT_EQ(text, s);
  EXPECT_EQ(L"", empty);

  // The same key in another category is another setting.
  EXPECT_NE(0, mgr().getInt(6, "Low", low));
}

// Several values in one transaction: all are stored, in their types, and a
// later value of a key replaces an earlier one.
TEST_F(SettingsTest, SeveralValuesAreStoredTogether) {
  using T = QuorvelSettingMgr::Type;
  ASSERT_EQ(0, mgr().setString(1, "Anchor", L"old"));
  // Items appears twice in one batch, 42 then 43; the read below expects 43, so the later entry
  // wins. Values are UTF-8 text and come back wide at the end.
  ASSERT_EQ(0, mgr().setValues({{1, "Anchor", T::STRING, "new \xc3\xbc"},
                                {1, "Items", T::INT, "42"},
                                {8, "Flag", T::BOOLEAN, "true"},
                                {1, "Items", T::INT, "43"}}));
  // An empty batch succeeds and changes nothing.
  EXPECT_EQ(0, mgr().setValues({}));
  std::string type;
  std::string value;
  ASSERT_TRUE(rawRow(1, "Anchor", type, value));
  EXPECT_EQ("string", type);
  EXPECT_EQ("new \xc3\xbc", value);
  TempHome::closeAll();
  int items = 0;
  bool flag = false;
  qvTypes::String anchor;
  EXPECT_EQ(0, mgr().getInt(1, "Items", items));
  EXPECT_EQ(0, mgr().getBoolean(8, "Flag", flag));
  EXPECT_EQ(0, mgr().getString(1, "Anchor", anchor));
  EXPECT_EQ(43, items);
  EXPECT_TRUE(flag);
  EXPECT_EQ(L"new \u00fc", anchor);
}

TEST_F(SettingsTest, ReadsOfMissingOrOtherTypedKeysFailAndLeaveTheValue) {
  ASSERT_EQ(0, mgr().setInt(1, "AnInt", 12));
  ASSERT_EQ(0, mgr().setBoolean(1, "ABool", true));
  ASSERT_EQ(0, mgr().setString(1, "AText", L"12"));

  struct Case {
    const char* key;
    Type readAs;
  };
  // Each stored type is read as each of the other two types, and a missing key is read as all
  // three.
  const Case cases[] = {
      {"AnInt", Type::BOOLEAN}, {"AnInt", Type::STRING}, {"ABool", Type::INT},   {"ABool", Type::STRING},
      {"AText", Type::INT},     {"AText", Type::BOOLEAN}, {"Missing", Type::INT}, {"Missing", Type::BOOLEAN},
      {"Missing", Type::STRING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " as " + QuorvelSettingMgr::typeName(c.readAs));
    // All three sentinels are checked after every case, so a failed read may not touch even the
    // outputs it was not asked for.
    int i = -7;
    bool b = true;
    qvTypes::String s = L"untouched";
    switch (c.readAs) {
      case Type::INT:
        EXPECT_NE(0, mgr().getInt(1, c.key, i));
        break;
      case Type::BOOLEAN:
        EXPECT_NE(0, mgr().getBoolean(1, c.key, b));
        break;
      case Type::STRING:
        EXPECT_NE(0, mgr().getString(1, c.key, s));
        break;
    }
    EXPECT_EQ(-7, i);
    EXPECT_TRUE(b);
    EXPECT_EQ(L"untouched", s);
  }

  // A write with another type replaces the type.
  ASSERT_EQ(0, mgr().setString(1, "AnInt", L"now text"));
  int i = 0;
  qvTypes::String s;
  EXPECT_NE(0, mgr().getInt(1, "AnInt", i));
  EXPECT_EQ(0, mgr().getString(1, "AnInt", s));
  EXPECT_EQ(L"now text", s);
}

TEST_F(SettingsTest, ListAndRemove) {
  ASSERT_EQ(0, mgr().setString(12, "MSISDN", L"+4915"));
  ASSERT_EQ(0, mgr().setInt(1, "b", 2));
  ASSERT_EQ(0, mgr().setBoolean(1, "a", false));

  // The settings were written in the order 12, b, a; the checks expect category 1 first with a
  // before b, so list() sorts by category, then by key.
  std::vector<QuorvelSettingMgr::Entry> all = listWithoutDefaults();
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(1, all[0].category);
  EXPECT_EQ("a", all[0].key);
  EXPECT_EQ(Type::BOOLEAN, all[0].type);
  EXPECT_EQ("false", all[0].value);
  EXPECT_EQ("b", all[1].key);
  EXPECT_EQ(12, all[2].category);
  EXPECT_EQ("+4915", all[2].value);

  EXPECT_EQ(0, mgr().remove(1, "b"));
  EXPECT_NE(0, mgr().remove(1, "b"));
  int v = 0;
  EXPECT_NE(0, mgr().getInt(1, "b", v));
  EXPECT_EQ(2u, listWithoutDefaults().size());
}

// The manager key of a provisioned full name, as the FLP 2.0 engine derives
// it: the name without its first two dot-separated words.
std::string withoutTwoWords(const std::string& name) {
  // Drops at most two leading words; "QVCore.DCD.flp20.ServerURL" becomes "flp20.ServerURL". Once
  // no dot is left, the rest stays as it is.
  std::string rest = name;
  for (int i = 0; i < 2; ++i) {
    std::string::size_type dot = rest.find('.');
    if (dot != std::string::npos) rest = rest.substr(dot + 1);
  }
  return rest;
}

TEST_F(SettingsTest, CategoriesOfFullNames) {
  struct Case {
    const char* fullName;
    int category;
    const char* key;
  };
  // Matching is by whole dot-separated words and is case-sensitive ("DCDX" and "qvcore" fail), an
  // empty key fails, and in Bypass only the first "Bypass" belongs to the category name.
  const Case cases[] = {
      {"QVCore.DCD.flp20.ServerURL", 1, "flp20.ServerURL"},
      {"QVCore.DCD.flp1x.ServerURL", 1, "flp1x.ServerURL"},
      {"QVCore.DCD.RuntimeValues.AppSyncAnchor", 1, "RuntimeValues.AppSyncAnchor"},
      {"QVCore.Service.DownloadOption", 6, "DownloadOption"},
      {"QVCore.Storage.Limit", 7, "Limit"},
      {"QVCore.System.EnabledMode", 8, "EnabledMode"},
      {"QVCore.UI.Theme", 9, "Theme"},
      {"QVNewsReader.UI.AddNewChannelURL", 10, "AddNewChannelURL"},
      {"QVCore.Bypass.Bypass.SessionProfile", 11, "Bypass.SessionProfile"},
      {"QVCore.Bypass.Bypass.NoSessionProfile", 11, "Bypass.NoSessionProfile"},
      {"QVDevice.MSISDN", 12, "MSISDN"},
      // No category.
      {"QVCore.DCD", 13, ""},
      {"QVCore.DCD.", 13, ""},
      {"QVCore.DCDX.flp20.ServerURL", 13, ""},
      {"qvcore.dcd.flp20.ServerURL", 13, ""},
      {"QVCore.Other.Key", 13, ""},
      {"QVCore", 13, ""},
      {"Bypass.SessionProfile", 13, ""},
      {"", 13, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fullName);
    EXPECT_EQ(c.category, mgr().getCategory(MString::toWide(c.fullName)));
    int category = -1;
    // The outputs are only checked when a category was found.
    std::string key = "untouched";
    bool found = QuorvelSettingMgr::splitFullName(c.fullName, category, key);
    EXPECT_EQ(c.category != QuorvelSettingMgr::kNoCategory, found);
    if (!found) continue;
    EXPECT_EQ(c.category, category);
    EXPECT_EQ(c.key, key);
    // Category name plus "." plus key must rebuild the full name exactly.
    EXPECT_EQ(std::string(QuorvelSettingMgr::categoryName(category)) + "." + key, c.fullName);
    // Provisioning splits two-word category names the same way.
    if (category != 12) {
      EXPECT_EQ(c.key, withoutTwoWords(c.fullName));
    }
  }
  // Category numbers with no name give null: 2, and 13, the number for "no category".
  EXPECT_EQ(nullptr, QuorvelSettingMgr::categoryName(2));
  EXPECT_EQ(nullptr, QuorvelSettingMgr::categoryName(13));
}

TEST_F(SettingsTest, ModeChangeIsPublished) {
  // The facade has to exist before the call so that it records the event.
  RecordingFacade facade;
  EXPECT_EQ(0, mgr().notifySettingModeChange("HIDDEN_MODE"));
  std::vector<RecordedEvent> events = facade.eventsOn(NR_Constants::EVENT_SETTING_MODE_CHANGE);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("HIDDEN_MODE", events[0].prop("mode"));
}

TEST_F(SettingsTest, ConcurrentWritersAndReaders) {
  // The instance is taken once, before the threads start, so both threads share it and no reopen
  // happens while they run.
  QuorvelSettingMgr* m = &mgr();
  auto work = [m](int category) {
    for (int i = 0; i < 40; ++i) {
      std::string key = "k" + std::to_string(i);
      if (m->setInt(category, key, i) != 0) ADD_FAILURE() << "set " << category << ":" << key;
      int v = -1;
      // Each thread reads back its own write at once; the categories differ, so the threads never
      // write the same row.
      if (m->getInt(category, key, v) != 0 || v != i) ADD_FAILURE() << category << ":" << key;
    }
  };
  std::thread a(work, 1);
  std::thread b(work, 8);
  a.join();
  b.join();
  // 2 threads times 40 keys, in separate categories.
  EXPECT_EQ(80u, listWithoutDefaults().size());
}

TEST(SettingsStore, UnavailableStoreGivesNullAndOneLogLine) {
  TempHome home;
  LogCapture log;
  // The home is a plain file.
  std::string file = home.file("plain");
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  // QUORVEL_HOME now names a plain file; closeAll makes the next getSettingMgrInstance open under
  // it.
  setenv("QUORVEL_HOME", file.c_str(), 1);
  TempHome::closeAll();
  EXPECT_EQ(nullptr, QuorvelSettingMgr::getSettingMgrInstance());
  EXPECT_EQ(nullptr, QuorvelSettingMgr::getSettingMgrInstance());
  // Two failed calls but one log line: a store that stays unavailable is reported once, not on
  // every call.
  EXPECT_EQ(1u, log.count("Settings store unavailable"));

  // A settings file that is not a database is never deleted: it is kept
  // aside for inspection, and the store serves again.
  setenv("QUORVEL_HOME", home.path().c_str(), 1);
  TempHome::closeAll();
  const std::string text = "this is not a database, but it is somebody's file\n";
  f = std::fopen(home.file("settings.db").c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  EXPECT_NE(nullptr, QuorvelSettingMgr::getSettingMgrInstance());
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path())) {
    // rfind at position 0 is a prefix test; the set-aside copy has an extra suffix after the dash.
    if (e.path().filename().string().rfind("settings.db.damaged-", 0) != 0) continue;
    std::ifstream in(e.path());
    EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ++kept;
  }
  // Exactly one copy, holding the original bytes unchanged.
  EXPECT_EQ(1, kept);
}

}  // namespace
