#include "tests/support/DeathTest.h"

namespace talvorn::testing {
namespace {

class LastLineMatcher : public ::testing::MatcherInterface<const std::string&> {
 public:
  LastLineMatcher(std::string line, bool newline) : line_(std::move(line)), newline_(newline) {}

  bool MatchAndExplain(const std::string& err,
                       ::testing::MatchResultListener* listener) const override {
    std::string body = err;
    if (newline_) {
      if (body.empty() || body.back() != '\n') {
        *listener << "stderr does not end with a newline";
        return false;
      }
      body.pop_back();
    }
    size_t start = body.rfind('\n');
    std::string last = start == std::string::npos ? body : body.substr(start + 1);
    if (last != line_) {
      *listener << "last line is \"" << last << "\"";
      return false;
    }
    return true;
  }

  void DescribeTo(std::ostream* os) const override {
    *os << "has last line \"" << line_ << "\"" << (newline_ ? " and a newline" : " and no newline");
  }

 private:
  std::string line_;
  bool newline_;
};

}  // namespace

::testing::Matcher<const std::string&> LastLineIs(std::string line, bool newline) {
  return ::testing::MakeMatcher(new LastLineMatcher(std::move(line), newline));
}

}  // namespace talvorn::testing
