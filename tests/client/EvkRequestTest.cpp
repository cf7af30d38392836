// Recording, counting and absorbing evaluation-key requests.
#include "talvorn/client/EvkRequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

// Restores the calling thread's ambient mode when it goes out of scope.
class AmbientScope {
 public:
  // Saves the current ambient mode before overwriting it. AmbientKeyMode() returns a reference, so
  // the same call is used both to read and to assign.
  explicit AmbientScope(KeyMode mode) : saved_(AmbientKeyMode()) { AmbientKeyMode() = mode; }
  // Restoring on scope exit keeps one test's ambient mode from reaching later tests on the same
  // thread. It also undoes any direct assignment made inside the scope.
  ~AmbientScope() { AmbientKeyMode() = saved_; }

 private:
  KeyMode saved_;
};

using RotationMap = std::map<EvkRequestKey, int>;
using ModeMap = std::map<EvkKeyModeRequest, int>;

// A default-built request has no entries in any of its four maps and has made no requests.
TEST(EvkRequestTest, StartsEmpty) {
  const EvkRequest request;
  EXPECT_TRUE(request.AllRequests().empty());
  EXPECT_TRUE(request.RotatedMultiplicationRequests().empty());
  EXPECT_TRUE(request.ConjugationRequests().empty());
  EXPECT_TRUE(request.MultiplicationRequests().empty());
  EXPECT_EQ(request.NumRequestsMade(), 0);
}

// Each recorder maps its whole argument tuple, after mode resolution, to a count. A repeat raises
// the count, while a change in any field, here the level, makes a new entry.
TEST(EvkRequestTest, EachFamilyCountsDistinctRequests) {
  EvkRequest request;
  request.AddRequest(5, 2, kPreferDefaultKey, -1);
  request.AddRequest(5, 2, kPreferDefaultKey, -1);
  request.AddRequest(5, 3, kPreferDefaultKey, -1);  // same rotation, other level
  request.AddRequest(0, 0, kLevelSpecific, -1);     // rotation 0 is recorded
  // Rotated multiplications go to their own map, not to AllRequests.
  request.RequestRotatedMultiplicationKey(1, 0, kLevelSpecific, 4);
  request.RequestRotatedMultiplicationKey(1, 0, kLevelSpecific, 4);
  request.RequestConjugationKey(1, kPreferDefaultKey, 2);
  request.RequestMultiplicationKey(0, kLevelSpecific, -1);
  request.RequestMultiplicationKey(0, kLevelSpecific, 3);

  // The map iterates in key order, so rotation 0 comes first and level 2 of rotation 5 comes
  // before level 3.
  EXPECT_EQ(request.AllRequests(), (RotationMap{{{0, 0, kLevelSpecific, -1}, 1},
                                                {{5, 2, kPreferDefaultKey, -1}, 2},
                                                {{5, 3, kPreferDefaultKey, -1}, 1}}));
  EXPECT_EQ(request.RotatedMultiplicationRequests(), (RotationMap{{{1, 0, kLevelSpecific, 4}, 2}}));
  // Conjugation and multiplication requests carry no rotation, only level, mode and aux count.
  EXPECT_EQ(request.ConjugationRequests(), (ModeMap{{{1, kPreferDefaultKey, 2}, 1}}));
  EXPECT_EQ(request.MultiplicationRequests(),
            (ModeMap{{{0, kLevelSpecific, -1}, 1}, {{0, kLevelSpecific, 3}, 1}}));
  // Only AddRequest counts, repeats included.
  EXPECT_EQ(request.NumRequestsMade(), 4);
}

// A mode outside the enumeration, given or read from the ambient mode, is
// refused by each recorder in its own name, after its other checks.
TEST(EvkRequestDeathTest, ModesOutsideTheEnumerationAreRefused) {
  // Every refusal shares this tail listing the three accepted values. Only the prefix changes,
  // naming the recorder and whether the mode came from the ambient setting.
  const std::string tail = " is not kAmbient (0), kPreferDefaultKey (1) or kLevelSpecific (2)";
  const KeyMode seven = static_cast<KeyMode>(7);
  struct Case {
    KeyMode given, ambient;
    std::function<void(EvkRequest&, KeyMode)> record;
    std::string message;
  };
  // Each case fixes both the given mode and the thread's ambient mode. A given kAmbient makes the
  // recorder read the ambient mode, and a bad ambient value is then reported as "ambient key
  // mode".
  const Case cases[] = {
      {seven, kAmbient, [](EvkRequest& r, KeyMode m) { r.AddRequest(1, 0, m, -1); },
       "AddRequest: key mode 7" + tail},
      {static_cast<KeyMode>(-3), kAmbient,
       [](EvkRequest& r, KeyMode m) { r.RequestRotatedMultiplicationKey(1, 0, m, -1); },
       "RequestRotatedMultiplicationKey: key mode -3" + tail},
      {seven, kAmbient, [](EvkRequest& r, KeyMode m) { r.RequestMultiplicationKey(0, m, -1); },
       "RequestMultiplicationKey: key mode 7" + tail},
      {kAmbient, static_cast<KeyMode>(99),
       [](EvkRequest& r, KeyMode m) { r.RequestConjugationKey(0, m, -1); },
       "RequestConjugationKey: ambient key mode 99" + tail},
      {kAmbient, seven, [](EvkRequest& r, KeyMode m) { r.AddRequest(1, 0, m, -1); },
       "AddRequest: ambient key mode 7" + tail},
      // The level is checked first.
      {seven, kAmbient, [](EvkRequest& r, KeyMode m) { r.RequestConjugationKey(-1, m, -1); },
       "Invalid level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new scope per case restores the ambient mode before the next case.
    AmbientScope ambient(c.ambient);
    EvkRequest request;
    EXPECT_FAIL(c.record(request, c.given), c.message);
  }
  // An ambient mode that is not read does not matter.
  AmbientScope ambient(seven);
  EvkRequest request;
  request.AddRequest(1, 0, kLevelSpecific, -1);
  // An explicit mode is stored as given; only kAmbient is ever resolved.
  EXPECT_EQ(request.AllRequests().begin()->first.mode, kLevelSpecific);
}

// kAmbient is replaced by the recording thread's ambient mode at that moment;
// an ambient mode of 0 is stored as 0.
TEST(EvkRequestTest, AmbientModeIsResolvedWhenRecorded) {
  {
    AmbientScope ambient(kLevelSpecific);
    EvkRequest request;
    // kAmbient resolves to kLevelSpecific here, so this call and the explicit one below share one
    // entry with count 2.
    request.AddRequest(3, 1, kAmbient, -1);
    request.AddRequest(3, 1, kLevelSpecific, -1);
    // The other three recorders resolve kAmbient in the same way.
    request.RequestConjugationKey(1, kAmbient, -1);
    request.RequestMultiplicationKey(1, kAmbient, -1);
    request.RequestRotatedMultiplicationKey(3, 1, kAmbient, -1);
    EXPECT_EQ(request.AllRequests(), (RotationMap{{{3, 1, kLevelSpecific, -1}, 2}}));
    EXPECT_EQ(request.ConjugationRequests(), (ModeMap{{{1, kLevelSpecific, -1}, 1}}));
    EXPECT_EQ(request.MultiplicationRequests(), (ModeMap{{{1, kLevelSpecific, -1}, 1}}));
    EXPECT_EQ(request.RotatedMultiplicationRequests(),
              (RotationMap{{{3, 1, kLevelSpecific, -1}, 1}}));
  }
  {
    // With an ambient mode of kAmbient, resolution yields 0 again, so this stays a separate entry
    // from the explicit kLevelSpecific one.
    AmbientScope ambient(kAmbient);
    EvkRequest request;
    request.AddRequest(3, 1, kAmbient, -1);
    request.AddRequest(3, 1, kLevelSpecific, -1);
    EXPECT_EQ(request.AllRequests(),
              (RotationMap{{{3, 1, kAmbient, -1}, 1}, {{3, 1, kLevelSpecific, -1}, 1}}));
  }
  {
    // A later change of the ambient mode does not touch stored requests.
    EvkRequest request;
    // The direct assignment below is undone at block end too, because the scope restores the value
    // it saved before this block.
    AmbientScope first(kPreferDefaultKey);
    request.AddRequest(2, 0, kAmbient, -1);
    AmbientKeyMode() = kLevelSpecific;
    // This call stores kLevelSpecific, while the first entry keeps kPreferDefaultKey.
    request.AddRequest(2, 0, kAmbient, -1);
    EXPECT_EQ(request.AllRequests(),
              (RotationMap{{{2, 0, kPreferDefaultKey, -1}, 1}, {{2, 0, kLevelSpecific, -1}, 1}}));
  }
}

// Request keys compare field by field as signed numbers: rotation, then level, then mode, then aux
// count. The table is strictly ascending, so for every pair, i before j must hold exactly when i <
// j.
TEST(EvkRequestTest, KeysOrderLexicographicallyAsSignedFields) {
  // {2, 0, kAmbient, -1} sorts below {2, 0, kAmbient, 3} only through the aux count, compared
  // last.
  const std::vector<EvkRequestKey> ascending = {
      {1, 5, kAmbient, -1},          {2, 0, kAmbient, -1}, {2, 0, kAmbient, 3},
      {2, 0, kPreferDefaultKey, -1}, {2, 1, kAmbient, -1},
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << i << " vs " << j);
      EXPECT_EQ(ascending[i] < ascending[j], i < j);
    }
  }
  // A negative mode value sorts below 0 (signed comparison).
  EXPECT_LT((EvkRequestKey{2, 0, static_cast<KeyMode>(-1), 9}),
            (EvkRequestKey{2, 0, kAmbient, -1}));

  // Mode requests order by level, then mode, then aux count.
  const std::vector<EvkKeyModeRequest> modes = {
      {0, kAmbient, 5}, {0, kPreferDefaultKey, -1}, {0, kLevelSpecific, -1}, {1, kAmbient, -1}};
  for (size_t i = 0; i < modes.size(); ++i) {
    for (size_t j = 0; j < modes.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << i << " vs " << j);
      EXPECT_EQ(modes[i] < modes[j], i < j);
    }
  }

  // Iteration follows the order.
  EvkRequest request;
  // Recorded in descending order, so the ascending walk checked below comes from the map's
  // ordering.
  request.AddRequest(2, 0, kAmbient, 3);
  request.AddRequest(2, 0, kAmbient, -1);
  request.AddRequest(1, 5, kAmbient, -1);
  std::vector<EvkRequestKey> seen;
  for (const auto& entry : request.AllRequests()) seen.push_back(entry.first);
  // kAmbient is stored as whatever ambient mode the thread has at the time, so the expectation
  // reads AmbientKeyMode() instead of naming a mode.
  EXPECT_EQ(seen, (std::vector<EvkRequestKey>{{1, 5, AmbientKeyMode(), -1},
                                              {2, 0, AmbientKeyMode(), -1},
                                              {2, 0, AmbientKeyMode(), 3}}));
}

// AbsorbConjAndMult adds b's counts, entry by entry, into a's conjugation, multiplication and
// rotated multiplication maps. It leaves a's AllRequests and NumRequestsMade alone.
TEST(EvkRequestTest, AbsorbAddsTheThreeOtherFamiliesOnly) {
  EvkRequest a;
  a.RequestConjugationKey(1, kLevelSpecific, -1);
  a.AddRequest(4, 0, kLevelSpecific, -1);
  EvkRequest b;
  b.RequestConjugationKey(1, kLevelSpecific, -1);
  b.RequestConjugationKey(1, kLevelSpecific, -1);
  b.RequestConjugationKey(1, kLevelSpecific, -1);
  b.RequestMultiplicationKey(2, kPreferDefaultKey, 3);
  b.RequestRotatedMultiplicationKey(7, 1, kLevelSpecific, -1);
  b.AddRequest(9, 0, kLevelSpecific, -1);

  a.AbsorbConjAndMult(b);
  // a's count of 1 and b's 3 for the same conjugation key add up to 4.
  EXPECT_EQ(a.ConjugationRequests(), (ModeMap{{{1, kLevelSpecific, -1}, 4}}));
  EXPECT_EQ(a.MultiplicationRequests(), (ModeMap{{{2, kPreferDefaultKey, 3}, 1}}));
  EXPECT_EQ(a.RotatedMultiplicationRequests(), (RotationMap{{{7, 1, kLevelSpecific, -1}, 1}}));
  // b's rotation 9 is not taken over.
  EXPECT_EQ(a.AllRequests(), (RotationMap{{{4, 0, kLevelSpecific, -1}, 1}}));
  EXPECT_EQ(a.NumRequestsMade(), 1);
  // b is unchanged.
  EXPECT_EQ(b.ConjugationRequests(), (ModeMap{{{1, kLevelSpecific, -1}, 3}}));
}

// Absorbed entries keep their stored mode. b's request was stored as kAmbient because the ambient
// mode was kAmbient when it was recorded.
TEST(EvkRequestTest, AbsorbStoredAmbientModeIsNotResolvedAgain) {
  EvkRequest b;
  {
    AmbientScope ambient(kAmbient);
    b.RequestMultiplicationKey(0, kAmbient, -1);
  }
  AmbientScope ambient(kLevelSpecific);
  EvkRequest a;
  // a's thread now has kLevelSpecific as its ambient mode, yet the absorbed entry keeps kAmbient.
  a.AbsorbConjAndMult(b);
  EXPECT_EQ(a.MultiplicationRequests(), (ModeMap{{{0, kAmbient, -1}, 1}}));
}

TEST(EvkRequestTest, SelfAbsorbDoublesCountsWithoutNewEntries) {
  EvkRequest a;
  a.RequestConjugationKey(0, kLevelSpecific, -1);
  a.RequestConjugationKey(2, kLevelSpecific, -1);
  a.RequestConjugationKey(2, kLevelSpecific, -1);
  a.RequestMultiplicationKey(1, kPreferDefaultKey, -1);
  a.RequestRotatedMultiplicationKey(3, 0, kLevelSpecific, 2);
  a.AddRequest(6, 0, kLevelSpecific, -1);
  // Absorbing a request into itself doubles each count (1 to 2, 2 to 4) and adds no new keys.
  // AllRequests and the counter stay as they were.
  a.AbsorbConjAndMult(a);
  EXPECT_EQ(a.ConjugationRequests(),
            (ModeMap{{{0, kLevelSpecific, -1}, 2}, {{2, kLevelSpecific, -1}, 4}}));
  EXPECT_EQ(a.MultiplicationRequests(), (ModeMap{{{1, kPreferDefaultKey, -1}, 2}}));
  EXPECT_EQ(a.RotatedMultiplicationRequests(), (RotationMap{{{3, 0, kLevelSpecific, 2}, 2}}));
  EXPECT_EQ(a.AllRequests(), (RotationMap{{{6, 0, kLevelSpecific, -1}, 1}}));
  EXPECT_EQ(a.NumRequestsMade(), 1);
}

// The recorders enforce only lower bounds, so a large rotation, level and aux count are stored as
// given.
TEST(EvkRequestTest, NoUpperBoundsAreCheckedHere) {
  EvkRequest request;
  request.AddRequest(100000, 999, kPreferDefaultKey, 31);
  EXPECT_EQ(request.AllRequests(), (RotationMap{{{100000, 999, kPreferDefaultKey, 31}, 1}}));
}

TEST(EvkRequestTest, CopiesAreIndependentValues) {
  EvkRequest a;
  a.AddRequest(1, 0, kLevelSpecific, -1);
  // A copy is an independent value: b's later AddRequest changes neither a's count nor a's
  // counter.
  EvkRequest b = a;
  b.AddRequest(1, 0, kLevelSpecific, -1);
  EXPECT_EQ(a.AllRequests().begin()->second, 1);
  EXPECT_EQ(b.AllRequests().begin()->second, 2);
  EXPECT_EQ(a.NumRequestsMade(), 1);
  EXPECT_EQ(b.NumRequestsMade(), 2);
}

// A label for the trace, the recorder call, and the message its refusal must carry.
struct RefusalCase {
  const char* name;
  std::function<void(EvkRequest&)> call;
  const char* message;
};

// Checks run in argument order (rotation, then level, then aux count) and the first bad field is
// reported. AddRequest accepts rotation 0 but not -1, while the rotated multiplication recorder
// refuses 0. Levels must not be negative. The aux count may be -1 but not -2 or -9.
TEST(EvkRequestDeathTest, RefusedArgumentsNameTheFirstBadField) {
  const std::vector<RefusalCase> cases = {
      {"rotation -1", [](EvkRequest& r) { r.AddRequest(-1, 0, kAmbient, -1); },
       "Invalid rotation index"},
      {"all bad reports rotation", [](EvkRequest& r) { r.AddRequest(-1, -1, kAmbient, -5); },
       "Invalid rotation index"},
      {"level -1", [](EvkRequest& r) { r.AddRequest(1, -1, kAmbient, -1); }, "Invalid level"},
      {"level and aux bad", [](EvkRequest& r) { r.AddRequest(1, -1, kAmbient, -2); },
       "Invalid level"},
      {"aux -2", [](EvkRequest& r) { r.AddRequest(1, 0, kAmbient, -2); },
       "Invalid required aux count"},
      {"rotated mult rotation 0",
       [](EvkRequest& r) { r.RequestRotatedMultiplicationKey(0, 0, kAmbient, -1); },
       "Invalid rotation index"},
      {"rotated mult level",
       [](EvkRequest& r) { r.RequestRotatedMultiplicationKey(1, -3, kAmbient, -1); },
       "Invalid level"},
      {"rotated mult aux",
       [](EvkRequest& r) { r.RequestRotatedMultiplicationKey(1, 0, kAmbient, -9); },
       "Invalid required aux count"},
      {"mult level", [](EvkRequest& r) { r.RequestMultiplicationKey(-1, kAmbient, -1); },
       "Invalid level"},
      {"mult aux", [](EvkRequest& r) { r.RequestMultiplicationKey(0, kAmbient, -2); },
       "Invalid required aux count"},
      {"conj level", [](EvkRequest& r) { r.RequestConjugationKey(-1, kAmbient, -2); },
       "Invalid level"},
      {"conj aux", [](EvkRequest& r) { r.RequestConjugationKey(0, kAmbient, -2); },
       "Invalid required aux count"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case records into a new, empty request.
    EvkRequest request;
    EXPECT_FAIL(c.call(request), c.message);
  }
}

}  // namespace
}  // namespace talvorn
