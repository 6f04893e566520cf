/*
 * Turns DCD time texts into seconds since 1970 and back into a log form. parseTimestamp reads the
 * date and time with strptime, then applies timegm minus a numeric zone's offset, timegm alone for
 * "Z", or mktime for local time. parseDuration matches a POSIX extended expression compiled once
 * and sums its units with overflow checks. convertTimeText chooses between the two by a leading
 * "P", and utcText renders results for the log lines.
 */
#include "TimeText.h"

#include <regex.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/Log.h"

namespace flp2 {

namespace {

// regcomp allocates internal memory that only regfree releases; the regex_t itself is then
// deleted.
struct RegexFree {
  void operator()(regex_t* re) const {
    regfree(re);
    delete re;
  }
};
using RegexPtr = std::unique_ptr<regex_t, RegexFree>;

// Until regcomp succeeds the regex_t is held by a plain unique_ptr, so a failed compile deletes it
// without passing it to regfree. On failure this returns an empty pointer.
RegexPtr compile(const char* pattern) {
  std::unique_ptr<regex_t> re(new regex_t);
  if (regcomp(re.get(), pattern, REG_EXTENDED) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to compile the regular expression %s", pattern);
    return RegexPtr();
  }
  return RegexPtr(re.release());
}

// A trailing numeric zone "+hh:mm" or "-hh:mm": its offset in seconds east.
// Read by hand rather than with a regular expression: every timestamp of an
// answer comes through here. Like the C string functions around it, the text
// ends at its first NUL.
bool trailingZone(const std::string& text, long& offset) {
  const char* c = text.c_str();
  const std::size_t n = std::strlen(c);
  // Six bytes is the length of "+hh:mm"; shorter text cannot end in a zone.
  if (n < 6) return false;
  const char* z = c + n - 6;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if ((z[0] != '+' && z[0] != '-') || !digit(z[1]) || !digit(z[2]) || z[3] != ':' || !digit(z[4]) || !digit(z[5])) {
    return false;
  }
  const long hours = (z[1] - '0') * 10 + (z[2] - '0');
  const long minutes = (z[4] - '0') * 10 + (z[5] - '0');
  // For example, "+05:30" gives 5*3600 + 30*60 = 19800, and "-08:00" gives -28800.
  offset = (z[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
  return true;
}

const regex_t* durationRegex() {
  // Groups 1 and 2 are weeks and days, group 3 is the whole "T" part, and groups 4 to 6 are hours,
  // minutes and seconds, which is why kUnits skips index 3. Compiled on first use; when compiling
  // fails the pointer stays null and every duration fails.
  static const RegexPtr re = compile("^P([0-9]*W)?([0-9]*D)?(T([0-9]*H)?([0-9]*M)?([0-9]*S)?)?$");
  return re.get();
}

std::string subMatch(const std::string& text, const regmatch_t& m) {
  // An unmatched group has rm_so -1 and yields an empty string.
  if (m.rm_so < 0) return std::string();
  return text.substr(static_cast<std::size_t>(m.rm_so), static_cast<std::size_t>(m.rm_eo - m.rm_so));
}

}  // namespace

std::string utcText(long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return "?";
  // asctime's "%.3s %.3s%3d %.2d:%.2d:%.2d %d" in the C locale, written
  // by hand: every timestamp of an answer is logged in this form. gmtime_r
  // gives every field in its range; only the year may be too long.
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char out[48];
  char* p = out;
  auto three = [&p](const char* names, int index) {
    std::memcpy(p, names + 3 * index, 3);
    p += 3;
  };
  auto two = [&p](int value) {
    *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
  };
  three(kDays, parts.tm_wday);
  *p++ = ' ';
  three(kMonths, parts.tm_mon);
  *p++ = ' ';
  // Days below 10 get a leading blank like %3d, as in "May  1".
  if (parts.tm_mday < 10) {
    *p++ = ' ';
    *p++ = static_cast<char>('0' + parts.tm_mday);
  } else {
    two(parts.tm_mday);
  }
  *p++ = ' ';
  two(parts.tm_hour);
  *p++ = ':';
  two(parts.tm_min);
  *p++ = ':';
  two(parts.tm_sec);
  *p++ = ' ';
  p = std::to_chars(p, out + sizeof out, 1900 + static_cast<long long>(parts.tm_year)).ptr;
  // asctime's 26 bytes hold no more (with its newline and NUL): a longer
  // year is "?" there, and stays so here.
  if (p - out > 24) return "?";
  return std::string(out, p);
}

// strptime's "%FT%T" reads "YYYY-MM-DDTHH:MM:SS". The zone is then decided from the end of the
// whole text, not from the rest pointer.
bool parseTimestamp(const std::string& text, long& out) {
  static const char kFormat[] = "%FT%T";
  std::tm fields{};
  const char* rest = strptime(text.c_str(), kFormat, &fields);
  if (rest == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to parse this time %s as a time using this format, %s.", text.c_str(), kFormat);
    return false;
  }
  std::time_t result;
  long offset = 0;
  // For example, "2008-05-01T10:00:00+02:00": timegm reads the fields as 10:00 UTC, and
  // subtracting 7200 gives 08:00 UTC.
  if (trailingZone(text, offset)) {
    QV_LOG(
        QV_LOG_ERROR,
        "This timestamp, %s, is associated with the timezone with the GMT offset (seconds east of the GMT line), %ld",
        text.c_str(), offset);
    errno = 0;
    result = timegm(&fields);
    // -1 is also the valid time one second before 1970, so only a set errno marks a failure.
    if (result == static_cast<std::time_t>(-1) && errno != 0) {
      QV_LOG(QV_LOG_ERROR, "Unable to parse this time %s as a time using this format, %s.", text.c_str(), kFormat);
      return false;
    }
    result -= offset;
  } else if (!text.empty() && text.back() == 'Z') {
    // "Z" is UTC, the offset +00:00.
    errno = 0;
    result = timegm(&fields);
    if (result == static_cast<std::time_t>(-1) && errno != 0) {
      QV_LOG(QV_LOG_ERROR, "Unable to parse this time %s as a time using this format, %s.", text.c_str(), kFormat);
      return false;
    }
  } else {
    // -1 lets mktime decide whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    errno = 0;
    result = std::mktime(&fields);
    if (result == static_cast<std::time_t>(-1) && errno != 0) {
      QV_LOG(QV_LOG_ERROR, "Unable to parse this time %s as a time using this format, %s.", text.c_str(), kFormat);
      return false;
    }
  }
  out = static_cast<long>(result);
  QV_LOG(QV_LOG_ERROR, "Successfully parsed this timestamp %s as the UTC time, %s", text.c_str(), utcText(out).c_str());
  return true;
}

bool parseDuration(const std::string& text, long& seconds) {
  const regex_t* re = durationRegex();
  regmatch_t m[7];
  // Seven slots hold the whole match plus the six groups.
  if (re == nullptr || regexec(re, text.c_str(), 7, m, 0) != 0) return false;
  struct Unit {
    int match;
    const char* name;
    long seconds;
  };
  static const Unit kUnits[] = {
      {1, "week", 604800}, {2, "day", 86400}, {4, "hour", 3600}, {5, "minute", 60}, {6, "second", 1}};
  long total = 0;
  for (const Unit& unit : kUnits) {
    // Units missing from the text add nothing, so "P" and "PT" both give 0.
    if (m[unit.match].rm_so < 0) continue;
    std::string piece = subMatch(text, m[unit.match]);
    // For example, "12H" gives "12". A bare letter such as "PW" leaves no digits, and that fails
    // below.
    std::string digits = piece.substr(0, piece.size() - 1);  // without the unit letter
    char* end = nullptr;
    errno = 0;
    long n = digits.empty() ? 0 : std::strtol(digits.c_str(), &end, 10);
    long part = 0;
    // For example, "P1DT2H" adds 86400 and then 7200, giving 93600. A count whose product with its
    // unit, or whose running sum, exceeds long fails instead of wrapping.
    if (digits.empty() || errno == ERANGE || *end != '\0' || __builtin_mul_overflow(n, unit.seconds, &part) ||
        __builtin_add_overflow(total, part, &total)) {
      QV_LOG(QV_LOG_ERROR, "Unable to convert %s to a time-unit value", piece.c_str());
      return false;
    }
    QV_LOG(QV_LOG_DEBUG, "  %s : %s", unit.name, digits.c_str());
  }
  seconds = total;
  return true;
}

bool convertTimeText(const std::string& text, long now, long& out) {
  bool ok = false;
  if (!text.empty() && text[0] == 'P') {
    long duration = 0;
    // For example, now 1000 and "PT1M" give 1060. An overflowing sum fails.
    ok = parseDuration(text, duration) && !__builtin_add_overflow(now, duration, &out);
    if (ok) {
      QV_LOG(QV_LOG_DEBUG,
             "Got cumulative time duration %ld. When added to the current time, this results in the time, %s", duration,
             utcText(out).c_str());
    }
  } else {
    ok = parseTimestamp(text, out);
  }
  if (!ok) QV_LOG(QV_LOG_ERROR, "Unable to convert the timestamp string, %s, into a timestamp", text.c_str());
  return ok;
}

}  // namespace flp2
