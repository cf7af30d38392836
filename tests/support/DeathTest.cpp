/*
 * Two pieces back the death-test helpers. A process-wide flag is set by EnterDeathTestChild and
 * read by the LeakSanitizer hook at the bottom, so a death-test child's exit skips the leak scan.
 * A matcher accepts standard error only when it ends in a newline and the line before that newline
 * equals the expected text.
 */
#include "tests/support/DeathTest.h"

namespace talvorn::testing {
namespace {

bool in_death_test_child = false;

class LastLineMatcher : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit LastLineMatcher(std::string line) : line_(std::move(line)) {}

  bool MatchAndExplain(const std::string& err,
                       ::testing::MatchResultListener* listener) const override {
    std::string body = err;
    if (body.empty() || body.back() != '\n') {
      *listener << "stderr does not end with a newline";
      return false;
    }
    // Dropping the final newline first lets rfind find the separator before the last line. With no
    // earlier newline the whole text is that line, so "x\n" matches "x" and "\n" matches the empty
    // line.
    body.pop_back();
    size_t start = body.rfind('\n');
    std::string last = start == std::string::npos ? body : body.substr(start + 1);
    if (last != line_) {
      *listener << "last line is \"" << last << "\"";
      return false;
    }
    return true;
  }

  void DescribeTo(std::ostream* os) const override {
    *os << "has last line \"" << line_ << "\" and a newline";
  }

 private:
  std::string line_;
};

}  // namespace

void EnterDeathTestChild() { in_death_test_child = true; }

::testing::Matcher<const std::string&> LastLineIs(std::string line) {
  return ::testing::MakeMatcher(new LastLineMatcher(std::move(line)));
}

}  // namespace talvorn::testing

// LeakSanitizer asks this at exit; a non-zero answer skips the leak scan.
extern "C" int __lsan_is_turned_off() { return talvorn::testing::in_death_test_child ? 1 : 0; }
