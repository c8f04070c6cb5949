// Version texts, the report's settings mapping, the intake configuration test, key parsing,
// sealing (opened with libsodium and checked layout by layout) and the export file.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/feature_request.h"
#include "diagnostics/feedback.h"
#include "diagnostics/report.h"
#include "diagnostics/seal.h"
#include "support/fixtures.h"

namespace {

constexpr const char* kPlaceholderKey = "Zq7Rm2Xw9KpL4cVt8NhJ3sBf6GdY1uEo5WiTa0MnQrk=";

std::string base64(const unsigned char* bytes, size_t n) {
  // The length macro counts the terminating zero: 32 bytes need 44 characters plus one, so the
  // buffer has 45.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  // Cutting at the terminator keeps the zero byte out of the string, where it would spoil
  // comparisons and key parsing.
  out.resize(out.find('\0'));
  return out;
}

std::string unbase64(const std::string& text) {
  // Decoded data is shorter than its base64 text, so a buffer of the text's size is always enough;
  // n then gives the real length.
  std::string out(text.size(), '\0');
  size_t n = 0;
  // No characters are ignored and no end pointer is passed, so libsodium reports failure unless
  // the whole text was decoded.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(n);
  return out;
}

struct KeyPair {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  KeyPair() {
    // sodium_init must come before other libsodium calls. It returns 0 the first time, 1 when
    // already initialised and -1 on failure, hence the check for at least 0.
    EXPECT_GE(sodium_init(), 0);
    crypto_box_keypair(pk, sk);
  }
  std::string public_text() const { return base64(pk, sizeof pk); }
};

// All values are fixed, so two calls give equal reports and the JSON can be compared byte for
// byte.
vl::ProblemReport sample_report() {
  vl::ProblemReport r;
  r.key_id = "test-key-0001";
  r.report_id = std::string(32, 'a');
  r.install_id = std::string(32, 'b');
  r.incident_id = std::string(32, 'c');
  r.versions.app = "0.3.206";
  r.versions.core = "3.135";
  r.system.cpu_arch = "x86_64";
  // The settings are filled by position, so this list must follow the order of the struct's
  // fields.
  r.settings = {"smooth", "off", "both", 4, 25000, true};
  r.job_state = "idle";
  // The comment holds a two-byte and a four-byte UTF-8 character, so the sealed text is not plain
  // ASCII.
  r.comment = "Der Export h\xc3\xa4ngt \xf0\x9f\x90\x9e";
  return r;
}

TEST(DiagnosticVersion, TheTextRule) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;
  };
  // Blanks at the ends are trimmed first, then the text must start with a digit and use accepted
  // characters. 48 characters pass and 49 do not. A text that breaks the rule is dropped whole,
  // not shortened.
  const std::vector<Case> cases = {
      {"  2.1.0 (beta) \n", "2.1.0 (beta)"},
      {"25.1_x+y-z", "25.1_x+y-z"},
      {"v2.1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1" + std::string(47, '0'), "1" + std::string(47, '0')},
      {"1" + std::string(48, '0'), std::nullopt},
      {"2.1/3", std::nullopt},
      {"2.1\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::optional_diagnostic_version(c.text), c.kept) << c.text;
  // Where optional_diagnostic_version gives nothing, diagnostic_version answers "0", so its
  // callers always have a text to send.
  EXPECT_EQ(vl::diagnostic_version("bad"), "0");
  EXPECT_EQ(vl::diagnostic_version(" 0.3.206 "), "0.3.206");
}

TEST(ProblemReportSettings, PresetAndRateMapping) {
  // Several preset names fold into one report name, such as "rgAction", "runAndGun" and "loose"
  // into "run_and_gun". Matching is case-sensitive, so "Smooth" ends up as "other", as does an
  // empty name.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"property", "smooth"}, {"smooth", "smooth"}, {"Smooth", "other"}, {"handheld", "handheld"},
           {"rgSmooth", "handheld"}, {"rgAction", "run_and_gun"}, {"runAndGun", "run_and_gun"},
           {"loose", "run_and_gun"}, {"custom", "custom"}, {"", "other"}})
    EXPECT_EQ(vl::report_preset_name(from), to) << from;
  // Rates become whole thousandths: 30000/1001 is 29.97003, which gives 29970, the same as
  // "29.97". Both "26" and a text that is no number come out as 25000.
  for (auto [text, milli] : std::vector<std::pair<std::string, int64_t>>{
           {"23.976", 23976}, {"24", 24000}, {"25", 25000}, {"29.97", 29970}, {"30000/1001", 29970},
           {"59.94", 59940}, {"60", 60000}, {"26", 25000}, {"fast", 25000}})
    EXPECT_EQ(vl::conform_fps_milli(text), milli) << text;
}

TEST(ProblemReportText, CommentsAreCutByCharactersNotBytes) {
  std::string two_byte;
  // 2,500 characters of two bytes make 5,000 bytes. Cutting at 2,000 characters leaves 4,000
  // bytes, where a cut by bytes would leave only 1,000 characters.
  for (int i = 0; i < 2500; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(vl::scalar_count(vl::first_scalars(two_byte, 2000)), 2000u);
  EXPECT_EQ(vl::first_scalars(two_byte, 2000).size(), 4000u);
  // The cut does not trim, so leading blanks survive and count as characters.
  EXPECT_EQ(vl::first_scalars("   lead", 2000), "   lead");
  EXPECT_EQ(vl::scalar_count("\xf0\x9f\x90\x9e\xf0\x9f\x90\x9e"), 2u);
}

TEST(ProblemInput, ObjectOrOneStringArray) {
  // Unknown keys are ignored and the comment keeps its leading blank. A missing comment, one that
  // is not a string, or an array of two strings is refused.
  EXPECT_EQ(vl::read_problem_input(nlohmann::json{{"comment", " x"}, {"other", 1}})->comment, " x");
  EXPECT_EQ(vl::read_problem_input(nlohmann::json::array({"y"}))->comment, "y");
  EXPECT_FALSE(vl::read_problem_input(nlohmann::json::object()));
  EXPECT_FALSE(vl::read_problem_input(nlohmann::json{{"comment", 3}}));
  EXPECT_FALSE(vl::read_problem_input(nlohmann::json::array({"a", "b"})));
}

TEST(IntakeConfig, ConfiguredOnlyWithARealHttpsEndpointKeyAndId) {
  KeyPair keys;
  const std::string key = keys.public_text();
  struct Case {
    vl::IntakeConfig config;
    bool configured;
  };
  // The rows vary one part of the accepted first row at a time. The scheme must be lower-case
  // "https", and a host under ".invalid" does not count. Key ids of 7 and 65 characters fail while
  // 64 pass, and an underscore is refused. "AAAA" is valid base64 but decodes to only three bytes.
  const std::vector<Case> cases = {
      {{"https://intake.example.test", key, "key-id-0001"}, true},
      {{"HTTPS://intake.example.test", key, "key-id-0001"}, false},
      {{"http://intake.example.test", key, "key-id-0001"}, false},
      {{"https://intake.invalid", key, "key-id-0001"}, false},
      {{"https://intake.example.test", kPlaceholderKey, "key-id-0001"}, false},
      {{"https://intake.example.test", key, "1234567"}, false},
      {{"https://intake.example.test", key, std::string(65, 'k')}, false},
      {{"https://intake.example.test", key, std::string(64, 'k')}, true},
      {{"https://intake.example.test", key, "key_id_0001"}, false},
      {{"https://intake.example.test", "AAAA", "key-id-0001"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vl::intake_configured(c.config), c.configured) << c.config.endpoint << " " << c.config.key_id;
  // The default build's values are placeholders.
  EXPECT_FALSE(vl::intake_configured(vl::ladybug_intake_config()));
  EXPECT_EQ(vl::ladybug_intake_config().key_id.size(), 28u);
}

TEST(DiagnosticsKey, ParsesOnlyCanonicalStandardBase64Of32Bytes) {
  // One buffer of 33 bytes serves the right key length and both wrong ones, 31 and 33.
  unsigned char bytes[33];
  // The cast wraps after 0xff, so the bytes run fb, fc, fd, fe, ff, 00, 01. The first three encode
  // to "+/z9", which gives the URL-safe variant below something to change.
  for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(0xfb + i);  // "+" and "/" show up
  const std::string good = base64(bytes, 32);
  ASSERT_NE(good.find_first_of("+/"), std::string::npos);
  EXPECT_TRUE(vl::parse_diagnostics_key("  " + good + "\n"));
  EXPECT_EQ(vl::parse_diagnostics_key(good)->size(), 32u);
  std::string url_safe = good;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = good.substr(0, good.size() - 1);
  std::string stray_bits = good;
  // 32 bytes encode to 43 characters and one "=", and the last character carries four data bits
  // and two that must be zero. Here that is 'o', value 40 or 101000; it becomes 'B', value 1 or
  // 000001, so the spare bits are no longer zero. A lenient decoder would take both texts for the
  // same key.
  stray_bits[stray_bits.size() - 2] = stray_bits[stray_bits.size() - 2] == 'B' ? 'C' : 'B';  // low bits set
  for (const std::string& bad : {url_safe, unpadded, stray_bits, std::string("not base64!")})
    EXPECT_EQ(vl::parse_diagnostics_key(bad).error(), "Diagnostics public key is not valid base64") << bad;
  // These texts are canonical base64, so they get past the first check and fail on length, with a
  // message of its own.
  EXPECT_EQ(vl::parse_diagnostics_key(base64(bytes, 31)).error(), "Diagnostics public key must be 32 bytes");
  EXPECT_EQ(vl::parse_diagnostics_key(base64(bytes, 33)).error(), "Diagnostics public key must be 32 bytes");
}

TEST(SealProblemReport, OpensWithTheRecipientKeyAndFollowsTheSealedBoxLayout) {
  KeyPair keys;
  const vl::ProblemReport report = sample_report();
  // Sealing must encrypt exactly this dump; a change in key order or spacing on either side would
  // break the comparisons below.
  const std::string plaintext = vl::problem_report_json(report).dump();
  auto a = vl::seal_problem_report(report, keys.public_text());
  auto b = vl::seal_problem_report(report, keys.public_text());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->key_id, "test-key-0001");
  EXPECT_EQ(a->report_id, report.report_id);
  EXPECT_NE(a->ciphertext, b->ciphertext);  // a fresh ephemeral key each time
  for (const auto* envelope : {&*a, &*b}) {
    const std::string sealed = unbase64(envelope->ciphertext);
    // The sealed box adds 48 bytes: the 32-byte ephemeral public key in front and the 16-byte
    // authentication tag.
    ASSERT_EQ(sealed.size(), plaintext.size() + 48);
    // libsodium's own opener.
    std::string opened(plaintext.size(), '\0');
    ASSERT_EQ(crypto_box_seal_open(reinterpret_cast<unsigned char*>(opened.data()),
                                   reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), keys.pk,
                                   keys.sk),
              0);
    EXPECT_EQ(opened, plaintext);
    // The layout by hand: nonce = BLAKE2b-24(ephemeral pk || recipient pk), then the box from byte 32.
    unsigned char nonce[crypto_box_NONCEBYTES];
    crypto_generichash_state state;
    // No key is used, and the output length is given here as 24 because BLAKE2b mixes it into the
    // hash: cutting a longer digest to 24 bytes would give another nonce.
    crypto_generichash_init(&state, nullptr, 0, sizeof nonce);
    // The order matters: ephemeral key first, then recipient key. Swapped, they give a different
    // nonce and the box does not open.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(sealed.data()), 32);
    crypto_generichash_update(&state, keys.pk, sizeof keys.pk);
    crypto_generichash_final(&state, nonce, sizeof nonce);
    std::string by_hand(plaintext.size(), '\0');
    // The first 32 bytes of the sealed text act as the sender's public key, and the box with its
    // tag starts right after them.
    ASSERT_EQ(crypto_box_open_easy(reinterpret_cast<unsigned char*>(by_hand.data()),
                                   reinterpret_cast<const unsigned char*>(sealed.data()) + 32, sealed.size() - 32, nonce,
                                   reinterpret_cast<const unsigned char*>(sealed.data()), keys.sk),
              0);
    EXPECT_EQ(by_hand, plaintext);
  }
  // ordered_json keeps the order of insertion, so comparing the dumps also fixes the order of the
  // four fields; plain json would sort the keys.
  EXPECT_EQ(vl::encode_diagnostic_envelope(*a),
            nlohmann::ordered_json({{"schemaVersion", 1}, {"keyId", "test-key-0001"}, {"reportId", report.report_id},
                                    {"ciphertext", a->ciphertext}})
                .dump());
  // A bad key stops the sealing, and the parser's error text is passed on unchanged.
  EXPECT_EQ(vl::seal_problem_report(report, "AAAA").error(), "Diagnostics public key must be 32 bytes");
}

TEST(DiagnosticExport, ExtensionRuleAndReplacingWrite) {
  // The extension is case-sensitive and must be the last part of the file name, with something in
  // front of it: ".vldiagnostic" alone is refused, and so is a path that ends in a slash.
  for (auto [path, ok] : std::vector<std::pair<std::string, bool>>{
           {"/t/report.vldiagnostic", true}, {"/t/report.VLDIAGNOSTIC", false}, {"/t/.vldiagnostic", false},
           {"/t/report.vldiagnostic.txt", false}, {"/t/report.vldiagnostic/", false}, {"/t/..", false},
           {"report.vldiagnostic", true}, {"/t/a.b.vldiagnostic", true}})
    EXPECT_EQ(vl::has_vldiagnostic_extension(path), ok) << path;

  const std::string dir = vltest::fresh_dir("vldiagnostic-export");
  const vl::DiagnosticEnvelope envelope{1, "test-key-0001", std::string(32, 'e'), "c2VhbGVk"};
  const std::string target = dir + "/report.vldiagnostic";
  {
    std::ofstream old(target);
    // The old content is longer than the new, so a write that did not replace the whole file would
    // leave a tail behind and fail the comparison.
    old << "previous content that is longer than the envelope would be ........................................";
  }
  ASSERT_TRUE(vl::write_diagnostic_export(target, envelope));
  EXPECT_EQ(vltest::read_file(target), vl::encode_diagnostic_envelope(envelope));
  // A link put at the target is replaced, never written through.
  const std::string elsewhere = dir + "/elsewhere.txt";
  { std::ofstream(elsewhere) << "keep"; }
  ::unlink(target.c_str());
  // The regular file was removed first, because symlink fails when its path already exists.
  ASSERT_EQ(::symlink(elsewhere.c_str(), target.c_str()), 0);
  ASSERT_TRUE(vl::write_diagnostic_export(target, envelope));
  EXPECT_EQ(vltest::read_file(elsewhere), "keep");
  struct stat st {};
  // lstat looks at the entry itself. With stat a surviving link would be followed to elsewhere.txt
  // and pass as a regular file.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(vl::write_diagnostic_export(dir + "/x.txt", envelope).error(),
            "Diagnostic exports must use the .vldiagnostic extension");
  // A folder that cannot be written keeps nothing behind and says why.
  auto missing = vl::write_diagnostic_export(dir + "/gone/report.vldiagnostic", envelope);
  ASSERT_FALSE(missing);
  // The export does not create the missing parent folder, and the system's own reason has to
  // appear in the error.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(FeedbackSystem, MemorySizeText) {
  // The value is divided by 2^30 and rounded down: 17179869184 gives 16, and one byte less than 1
  // GB gives 0. A plus sign is accepted. A minus sign, trailing text, or twenty nines, which do
  // not fit in 64 bits, give an empty text.
  for (auto [text, ram] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"17179869184", "16 GB"}, {"8589934592", "8 GB"}, {"+8589934592", "8 GB"}, {"-8589934592", ""},
           {"8589934592 bytes", ""}, {"", ""}, {std::nullopt, ""}, {"99999999999999999999", ""},
           {"1073741823", "0 GB"}})
    EXPECT_EQ(vl::ram_text_from_memsize(text), ram) << text.value_or("(none)");
}

TEST(FeatureAnswers, TrimmedCutAndRequired) {
  EXPECT_EQ(*vl::clean_feature_answer("  a clip  \n"), "a clip");
  // An answer of nothing but white space counts as missing once trimmed, so it is an error and not
  // an empty answer.
  EXPECT_EQ(vl::clean_feature_answer(" \n\t \r\n").error(), "Complete all four feature questions");
  EXPECT_EQ(vl::clean_feature_answer(std::string(2500, 'x'))->size(), 2000u);
}

}  // namespace
