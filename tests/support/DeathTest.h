// Death-test helpers: a failed check ends the process with exit status 1 and
// one line on standard error. The matchers compare the whole last line.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace talvorn::testing {

// Matches standard error whose last line is exactly `line` followed by a
// newline.
::testing::Matcher<const std::string&> LastLineIs(std::string line);

// Marks this process as a death-test child. A child ends mid-operation, so
// what it leaves allocated is no leak; under LeakSanitizer its exit skips the
// leak scan, which costs more than most death tests.
void EnterDeathTestChild();

}  // namespace talvorn::testing

// The statement as run in the child process.
#define TALVORN_DEATH_TEST_CHILD(statement)    \
  {                                            \
    ::talvorn::testing::EnterDeathTestChild(); \
    statement;                                 \
  }

// The statement ends the process through Fail with exactly this message.
#define EXPECT_FAIL(statement, message)                                          \
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(statement), ::testing::ExitedWithCode(1), \
              ::talvorn::testing::LastLineIs(std::string("ERROR: ") + (message)))

// The statement prints `line` and a newline without the "ERROR: " prefix and
// exits with status 1.
#define EXPECT_BARE_EXIT(statement, line)                                        \
  EXPECT_EXIT(TALVORN_DEATH_TEST_CHILD(statement), ::testing::ExitedWithCode(1), \
              ::talvorn::testing::LastLineIs(line))

