// Reading the batch settings the page sends: defaults, each key's type rules and the reader's
// exact reasons.
#include <functional>

#include <gtest/gtest.h>

#include "core/pressure.h"
#include "core/batch_settings.h"

namespace {

using vl::BatchSettings;
using vl::deserialize_batch_settings;

// Feeds JSON texts to deserialize_batch_settings and checks either the settings that come out or
// the exact error text. Texts that must parse go through read_ok, which records a failure and
// hands back a default-constructed BatchSettings, so the checks after it still run. Texts that may
// be refused go through reason, which turns success into a plain word so that one table can hold
// both results. The last two tests call the preset normaliser and the engine ceiling directly,
// without the reader.
BatchSettings read_ok(const std::string& text) {
  auto read = deserialize_batch_settings(text);
  EXPECT_TRUE(read.ok()) << text << ": " << read.error();
  return read.ok() ? *read : BatchSettings{};
}

// A row that expects a refusal but parses shows "accepted" as the actual value in the failure
// message, so a reader that has become too lenient is easy to spot.
std::string reason(const std::string& text) {
  auto read = deserialize_batch_settings(text);
  return read.ok() ? "accepted" : read.error();
}

// The comparison with default_batch_settings() alone would still pass if a default changed in both
// places, so the values are also spelled out one by one.
TEST(BatchSettingsReader, EmptyObjectGivesTheDefaults) {
  BatchSettings s = read_ok("{}");
  EXPECT_EQ(s, vl::default_batch_settings());
  EXPECT_EQ(s.output_mode, "both");
  EXPECT_EQ(s.preset, "property");
  EXPECT_EQ(s.conform_fps, "25");
  EXPECT_EQ(s.stabilization, "off");
  EXPECT_EQ(s.codec, "prores");
  EXPECT_EQ(s.moments, "single");
  EXPECT_EQ(s.ramp_pace, "fast");
  EXPECT_EQ(s.output_layout, "mirror");
  EXPECT_EQ(s.xml_layout, "");
  EXPECT_EQ(s.xml_timelines, "");
  EXPECT_TRUE(s.workers.automatic);
  EXPECT_TRUE(s.trims_first);
  // These flags share one check, so a failure does not say which of them was true.
  for (bool flag : {s.auto_single_shot, s.media_original, s.ramp_as_is, s.ramp_request, s.force_stabilize,
                    s.reverse_play, s.erase_substrate}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(s.auto_presets, vl::default_auto_presets());
  EXPECT_EQ(s.analysis_width, 1920u);
  // The expected ceiling depends on the cores of the machine running the test, so it is computed
  // here; DefaultCeilingFollowsTheCores pins the rule itself with fixed core counts.
  EXPECT_EQ(s.worker_ceiling, vl::default_engine_ceiling(vl::physical_cpu_count()));
  // These five keys have no default value, and one of them being set is enough to fail the line.
  EXPECT_FALSE(s.output_dir || s.ramps_folder || s.pick || s.bar_seconds || s.color_tag);
  EXPECT_DOUBLE_EQ(s.wobble_sensitivity, 0.682);
  EXPECT_DOUBLE_EQ(s.direction_sensitivity, 0.5);
  EXPECT_DOUBLE_EQ(s.shortest_moment, 2.0);
  EXPECT_DOUBLE_EQ(s.play_stride, 1.0);
}

// Each text is compared with the whole message, so rewording the reader breaks this test. Number
// rows pin the edges of the types: 4294967296 is one more than a u32 holds, and 4.0 is refused for
// workerCeiling although it is a whole number.
TEST(BatchSettingsReader, RefusalReasons) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Problems are reported in the order the text is read. In the row with codec 1 and then codec
  // "x", the wrong type of the first value is met before the repeated key, so the type error is
  // the answer. The two rows with escapes check that a quote or a tab inside a string does not end
  // it early: the first is accepted, and the second goes on to fail at codec.
  const std::vector<Case> cases = {
      {R"({"codec":"prores","codec":"source"})", "duplicate field `codec`"},
      {R"({"projectName":null})", "invalid type: null, expected a string"},
      {R"({"outputMode":5})", "invalid type: integer `5`, expected a string"},
      {R"({"preset":2.5})", "invalid type: floating point `2.5`, expected a string"},
      {R"({"codec":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"outputDir":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"colorTag":{}})", "invalid type: map, expected a string"},
      {R"({"trimsFirst":"abc"})", "invalid type: string \"abc\", expected a boolean"},
      {R"({"mediaOriginal":null})", "invalid type: null, expected a boolean"},
      {R"({"wobbleSensitivity":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"playStride":null})", "invalid type: null, expected f64"},
      {R"({"workerCeiling":-3})", "invalid value: integer `-3`, expected usize"},
      {R"({"workerCeiling":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"workerCeiling":4.0})", "invalid type: floating point `4.0`, expected usize"},
      {R"({"analysisWidth":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"analysisWidth":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"analysisWidth":1280.5})", "invalid type: floating point `1280.5`, expected u32"},
      {R"({"ramps":"easein"})", "invalid type: string \"easein\", expected a sequence"},
      {R"({"autoPresets":["smooth",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"workers":-2})", "data did not match any variant of untagged enum StoredWorkers"},
      {R"({"workers":2.5})", "data did not match any variant of untagged enum StoredWorkers"},
      {R"({"workers":null})", "data did not match any variant of untagged enum StoredWorkers"},
      {R"({"conformFps":true})", "data did not match any variant of untagged enum StoredRate"},
      {R"({"pick":{"inS":3.5}})", "missing field `outS`"},
      {R"({"pick":{"outS":3.5}})", "missing field `inS`"},
      {R"({"pick":{"inS":1,"inS":2,"outS":3}})", "duplicate field `inS`"},
      {R"({"pick":[1]})", "invalid length 1, expected struct PickRange with 2 elements"},
      {R"({"pick":[1,2,3]})", "invalid length 3, expected struct PickRange with 2 elements"},
      {R"({"pick":"1,2"})", "invalid type: string \"1,2\", expected struct PickRange"},
      {"[]", "invalid type: sequence, expected struct BatchSettings"},
      {"null", "invalid type: null, expected struct BatchSettings"},
      {"\"x\"", "invalid type: string \"x\", expected struct BatchSettings"},
      // The first problem in key order wins.
      {R"({"codec":1,"codec":"x"})", "invalid type: integer `1`, expected a string"},
      {R"({"codec":"x","projectName":null,"codec":"y"})", "invalid type: null, expected a string"},
      {R"({"projectName":"a\"b"})", "accepted"},
      {R"({"projectName":"tab\there","codec":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.text), c.reason) << c.text;
  // The command layer wraps the reader's reason with the argument and command names; the reason
  // itself is carried through unchanged.
  EXPECT_EQ(vl::settings_argument_error("start_batch", reason(R"({"codec":1})")),
            "invalid args `settings` for command `start_batch`: invalid type: integer `1`, expected a string");
}

// The worker count is lenient as a string and strict as a number. "three", "", "-2" and a 20-digit
// value too large for 64 bits all become one fixed engine, while the bare number -2 is refused in
// RefusalReasons.
TEST(BatchSettingsReader, AcceptedForms) {
  struct Case {
    std::string text;
    std::function<void(const BatchSettings&)> check;
  };
  // A frame rate given as a number is stored as text, and a whole one loses its fraction, so 30.0
  // becomes "30". Unknown keys are ignored even when repeated, whereas a repeated known key is a
  // refusal.
  const std::vector<Case> cases = {
      {R"({"workers":"AUTO"})", [](const BatchSettings& s) { EXPECT_TRUE(s.workers.automatic); }},
      {R"({"workers":"3"})", [](const BatchSettings& s) { EXPECT_EQ(s.workers, (vl::StoredWorkers{false, 3})); }},
      {R"({"workers":"+4"})", [](const BatchSettings& s) { EXPECT_EQ(s.workers, (vl::StoredWorkers{false, 4})); }},
      {R"({"workers":"three"})", [](const BatchSettings& s) { EXPECT_EQ(s.workers, (vl::StoredWorkers{false, 1})); }},
      {R"({"workers":""})", [](const BatchSettings& s) { EXPECT_EQ(s.workers, (vl::StoredWorkers{false, 1})); }},
      {R"({"workers":"-2"})", [](const BatchSettings& s) { EXPECT_EQ(s.workers, (vl::StoredWorkers{false, 1})); }},
      {R"({"workers":"99999999999999999999"})",
       [](const BatchSettings& s) { EXPECT_EQ(s.workers, (vl::StoredWorkers{false, 1})); }},
      {R"({"workers":12})", [](const BatchSettings& s) { EXPECT_EQ(s.workers, (vl::StoredWorkers{false, 12})); }},
      {R"({"conformFps":30})", [](const BatchSettings& s) { EXPECT_EQ(s.conform_fps, "30"); }},
      {R"({"conformFps":30.0})", [](const BatchSettings& s) { EXPECT_EQ(s.conform_fps, "30"); }},
      {R"({"conformFps":29.97})", [](const BatchSettings& s) { EXPECT_EQ(s.conform_fps, "29.97"); }},
      {R"({"conformFps":23.976})", [](const BatchSettings& s) { EXPECT_EQ(s.conform_fps, "23.976"); }},
      {R"({"conformFps":"30000/1001"})", [](const BatchSettings& s) { EXPECT_EQ(s.conform_fps, "30000/1001"); }},
      {R"({"pick":[3.5,9]})", [](const BatchSettings& s) { EXPECT_EQ(s.pick, (vl::PickRange{3.5, 9})); }},
      {R"({"pick":{"inS":3.5,"outS":9,"x":1}})", [](const BatchSettings& s) { EXPECT_EQ(s.pick, (vl::PickRange{3.5, 9})); }},
      {R"({"pick":null,"outputDir":null,"rampsFolder":null,"colorTag":null,"barSeconds":null})",
       [](const BatchSettings& s) { EXPECT_FALSE(s.pick || s.output_dir || s.ramps_folder || s.color_tag || s.bar_seconds); }},
      {R"({"barSeconds":2})", [](const BatchSettings& s) { EXPECT_EQ(s.bar_seconds, 2.0); }},
      {R"({"workerCeiling":0,"analysisWidth":4294967295})",
       [](const BatchSettings& s) {
         // The reader does not clamp: a ceiling of 0 and the largest u32 width both come through
         // as sent.
         EXPECT_EQ(s.worker_ceiling, 0u);
         EXPECT_EQ(s.analysis_width, 4294967295u);
       }},
      {R"({"unknown":1,"unknown":2,"ramps":["easein","middle"]})",
       [](const BatchSettings& s) { EXPECT_EQ(s.ramps, (std::vector<std::string>{"easein", "middle"})); }},
      {R"({"autoPresets":["SHAKY","x"]})",
       [](const BatchSettings& s) { EXPECT_EQ(s.auto_presets, (std::vector<std::string>{"SHAKY", "x"})); }},
  };
  // When a text is refused, its check runs on the fallback settings, so one bad row can report
  // more than one failure.
  for (const auto& c : cases) c.check(read_ok(c.text));
}

// The reader keeps preset names as sent, such as "SHAKY" and "x"; this step lowers the case, drops
// unknown names and removes repeats. The result does not follow the input order: "Action",
// "moderate" comes out as moderate, action.
TEST(BatchSettingsReader, AutoPresetsAreNormalisedWhereTheyAreUsed) {
  using L = std::vector<std::string>;
  EXPECT_EQ(vl::normalize_auto_presets({"SHAKY", "smooth", "shaky", "x"}), (L{"smooth", "shaky"}));
  EXPECT_EQ(vl::normalize_auto_presets({}), vl::default_auto_presets());
  // When no name survives the filter the defaults are used, so a list of unknown names acts like
  // an empty one.
  EXPECT_EQ(vl::normalize_auto_presets({"x", "handheld"}), vl::default_auto_presets());
  EXPECT_EQ(vl::normalize_auto_presets({"Action", "moderate"}), (L{"moderate", "action"}));
}

// The three points fit half the cores held between 1 and 8: 10 gives 5, 1 would give 0 and is
// raised to 1, and 24 would give 12 and is cut to 8.
TEST(BatchSettingsReader, DefaultCeilingFollowsTheCores) {
  EXPECT_EQ(vl::default_engine_ceiling(10), 5u);
  EXPECT_EQ(vl::default_engine_ceiling(1), 1u);
  EXPECT_EQ(vl::default_engine_ceiling(24), 8u);
}

}  // namespace
