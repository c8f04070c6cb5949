// The diagnostics commands through the test driver: status, saving and sending sealed problem
// reports, feature requests and feedback against a local scripted HTTPS service.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/batch_driver.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/https_stub.h"

namespace {

using nlohmann::json;

// Drives the diagnostics commands from request to delivered bytes. A test starts a driver, points
// it at scripted services with a fresh public key, issues commands, then reads what the stub
// received or what was written to disk. Because the test holds the matching private key, it can
// unseal a report and inspect the contents as the intake would. Refusals are checked by exact text
// and by the absence of side effects such as files or requests. Endpoints belong to a driver, so a
// new driver must be pointed at the services before it can send.
constexpr const char* kKeyId = "stub-intake-key-0001";

// Uses lstat, which doesn't follow links, so a dangling symbolic link counts as existing. An error
// such as a missing parent folder reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Plays the receiving end of a sealed report. The public half goes to the driver as text, and the
// private half never leaves the test, so a report that opens here was sealed to this very key
// pair.
struct Recipient {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  Recipient() {
    // libsodium must be initialised before keys are made. It returns 1 when that was already done,
    // which is why a second Recipient in the same process passes with "at least 0".
    EXPECT_GE(sodium_init(), 0);
    crypto_box_keypair(pk, sk);
  }
  std::string public_text() const {
    // The encoded length macro already counts the closing zero byte, so the buffer can be returned
    // as a C string.
    char out[sodium_base64_ENCODED_LEN(crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    return out;
  }
  // The report inside an envelope's ciphertext, as text.
  std::string open(const std::string& ciphertext) const {
    // Decoded data is shorter than its base64 text, so a buffer of the text's length is enough and
    // is cut to the real size afterwards. A 100-byte report seals to 148 bytes and encodes to 200
    // characters: the buffer starts at 200, shrinks to 148 and yields 100.
    std::string sealed(ciphertext.size(), '\0');
    size_t n = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), ciphertext.data(),
                                ciphertext.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    sealed.resize(n);
    // A sealed box carries a fixed overhead of SEALBYTES. Without this guard the unsigned
    // subtraction below would wrap around to a huge size for a short input.
    if (n < crypto_box_SEALBYTES) return {};
    std::string plain(n - crypto_box_SEALBYTES, '\0');
    // Opening needs both halves of the pair and fails if a single byte was altered, so success
    // also shows the ciphertext arrived whole.
    EXPECT_EQ(crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                                   reinterpret_cast<const unsigned char*>(sealed.data()), n, pk, sk),
              0);
    return plain;
  }
};

// The keys in the order the text had them (parse it as ordered_json first).
template <class Json>
std::vector<std::string> keys_of(const Json& object) {
  // Works for both JSON kinds: plain json lists its keys sorted, ordered_json as they were read.
  // Only the second can prove the order on the wire.
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Points the driver at the stub: intake and both support bases, trusting the test CA.
void use_services(vltest::Driver& driver, const std::string& intake, const std::vector<std::string>& bases,
                  const Recipient& recipient) {
  // Call this after the driver starts and before the first command that needs the intake. A failed
  // ASSERT leaves only this helper, so the test that called it carries on with the failure
  // recorded.
  auto set = driver.fn("set_delivery_endpoints", {{"intakeEndpoint", intake},
                                                   {"intakePublicKey", recipient.public_text()},
                                                   {"intakeKeyId", kKeyId},
                                                   {"webServiceBases", bases},
                                                   {"caFile", vltest::test_tls().ca}});
  ASSERT_TRUE(set.ok) << set.error;
}

// Starts from a complete, valid request and lays the changes over it, so a test names only what it
// wants different. Keys that aren't in the base are added too, which is how an unknown field gets
// into the input.
json feature_input(json changes = json::object()) {
  json input = {{"tryingToDo", "Cut a wedding film"}, {"slowsYouDown", "Renaming"},
                {"desiredChange", "Batch rename"},    {"howOften", "Weekly"},
                {"email", nullptr},                   {"includeCompatibility", true}};
  input.update(changes);
  return input;
}

// The system part is deliberately partial, with only the app version, so a test can see which keys
// the delivery itself fills in.
json feedback_input(const std::string& type, const std::string& message) {
  return {{"type", type}, {"message", message}, {"email", "a@b.cd"}, {"system", {{"appVersion", "0.3.206"}}}};
}

// Runs a driver whose endpoints are never set, so the answers come from the build's own defaults.
// The status command still works there, while saving and sending are refused.
TEST(LadybugDefaultBuild, StatusSaysNotConfiguredAndSavesNothing) {
  vltest::Driver driver;
  auto status = driver.cmd("ladybug_status");
  ASSERT_TRUE(status.ok) << status.error;
  // (The driver client reads answers into sorted objects: the key set is checked here.)
  EXPECT_EQ(keys_of(status.value), (std::vector<std::string>{"commentMaxChars", "configured", "enabled", "keyId"}));
  EXPECT_EQ(status.value["enabled"], true);
  EXPECT_EQ(status.value["configured"], false);
  // A key id is reported even though the intake counts as unconfigured, so its presence must not
  // be read as readiness.
  EXPECT_EQ(status.value["keyId"].get<std::string>().size(), 28u);
  EXPECT_EQ(status.value["commentMaxChars"], 2000);

  const std::string dir = vltest::fresh_dir("ladybug-default");
  auto saved = driver.cmd("save_problem_report", {{"input", {{"comment", "hi"}}}, {"path", dir + "/r.vldiagnostic"}});
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.error, "Ladybug intake key is not configured in this build");
  EXPECT_FALSE(exists(dir + "/r.vldiagnostic"));
  // The input is an array here, not an object, and the answer is still the missing key rather than
  // a complaint about the shape.
  auto sent = driver.cmd("send_problem_report", {{"input", json::array({"hi"})}});
  EXPECT_EQ(sent.error, "Ladybug intake key is not configured in this build");
  // Feature requests have their own wording, without "key", so the two messages can't be merged
  // without changing this test.
  auto feature = driver.cmd("send_feature_request", {{"input", feature_input()}});
  EXPECT_EQ(feature.error, "Ladybug intake is not configured in this build");
  auto contact = driver.cmd("support_contact");
  ASSERT_TRUE(contact.ok);
  EXPECT_TRUE(contact.value.is_string());
}

// No endpoints are set, so a save that got past the path checks would fail with the missing-key
// error instead. Getting path messages shows that these checks run before the configuration check.
TEST(LadybugSave, PathChecksComeFirst) {
  vltest::Driver driver;
  const std::string dir = vltest::fresh_dir("ladybug-paths");
  { std::ofstream(dir + "/plain-file") << "x"; }
  // The link's target is never created. A check that follows links would see nothing there and let
  // the path through, so the link itself has to be examined.
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/link.vldiagnostic").c_str()), 0);
  // The extension must match in lower case and be the last one, and a name consisting of nothing
  // but ".vldiagnostic" has no extension at all. A bare file name is refused because it gives no
  // folder to check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/r.VLDIAGNOSTIC", "Diagnostic exports must use the .vldiagnostic extension."},
      {dir + "/.vldiagnostic", "Diagnostic exports must use the .vldiagnostic extension."},
      {dir + "/r.vldiagnostic.json", "Diagnostic exports must use the .vldiagnostic extension."},
      {dir + "/link.vldiagnostic", "Choose a regular file, not a symbolic link."},
      {dir + "/missing/r.vldiagnostic", "Diagnostic export folder no longer exists."},
      {dir + "/plain-file/r.vldiagnostic", "Diagnostic export folder is not a folder."},
      {"r.vldiagnostic", "Diagnostic export has no parent folder"},
  };
  for (const auto& [path, message] : cases) {
    auto saved = driver.cmd("save_problem_report", {{"input", {{"comment", ""}}}, {"path", path}});
    EXPECT_FALSE(saved.ok) << path;
    EXPECT_EQ(saved.error, message) << path;
  }
  // None of them reached the collection step: no install id was made.
  EXPECT_FALSE(exists(driver.home() + "/Library/Application Support/com.dorwen.velloran.standalone/diagnostics/ladybug-install-id"));
}

TEST(LadybugSwitch, OffRefusesBeforeAnythingIsCreated) {
  // The switch ignores letter case and takes "0" as well. It is passed through the environment, so
  // it has to be in the options before the driver is constructed.
  for (const char* value : {"off", "OFF", "0"}) {
    vltest::DriverOptions options;
    options.env = {std::string("VL_LADYBUG=") + value};
    vltest::Driver driver(options);
    Recipient recipient;
    // Services are set up so that the refusals below can come only from the switch and not from a
    // missing key.
    use_services(driver, "https://127.0.0.1:9", {}, recipient);
    const std::string dir = vltest::fresh_dir("ladybug-off");
    auto saved = driver.cmd("save_problem_report", {{"input", {{"comment", ""}}}, {"path", dir + "/r.vldiagnostic"}});
    EXPECT_EQ(saved.error, "Ladybug is disabled by VL_LADYBUG=OFF");
    EXPECT_EQ(driver.cmd("send_problem_report", {{"input", {{"comment", ""}}}}).error,
              "Ladybug is disabled by VL_LADYBUG=OFF");
    EXPECT_EQ(driver.cmd("send_feature_request", {{"input", feature_input()}}).error,
              "Ladybug is disabled by VL_LADYBUG=OFF");
    // Status keeps answering while the switch is off and reports the state, whereas the other
    // commands refuse.
    EXPECT_EQ(driver.cmd("ladybug_status").value["enabled"], false);
    // The whole diagnostics folder must be missing, which also rules out an install id left behind
    // by a refused command.
    EXPECT_FALSE(exists(driver.home() + "/Library/Application Support/com.dorwen.velloran.standalone/diagnostics"));
    EXPECT_FALSE(exists(dir + "/r.vldiagnostic"));
  }
}

TEST(LadybugSend, DeliversASealedReportThatNamesNoPathOrProject) {
  Recipient recipient;
  vltest::HttpsStub stub(json{{"/v1/diagnostics", {{"status", 200}, {"body", R"({"accepted":true,"deliveryId":"d-1_X"})"}}}});
  vltest::DriverOptions options;
  // A fake sw_vers first on the search path: its padded output is trimmed into the report.
  const std::string bin = vltest::fresh_dir("fake-sw-vers");
  { std::ofstream(bin + "/sw_vers") << "#!/bin/sh\necho '  14.4.1  '\n"; }
  ::chmod((bin + "/sw_vers").c_str(), 0755);
  options.env = {"PATH=" + bin + ":/usr/bin:/bin"};
  vltest::Driver driver(options);
  use_services(driver, stub.base(), {}, recipient);

  // The telling name is planted in the output folder and in the batch settings, so the search at
  // the end has something that could leak.
  const std::string project = vltest::fresh_dir("ladybug-privacy") + "/Secret Project";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  ASSERT_TRUE(driver.fn("set_output_folder", {{"folder", project}}).ok);
  ASSERT_TRUE(driver.fn("runtime_set", {{"batch_settings", {{"outputDir", project}, {"projectName", "Secret Project"},
                                                            {"preset", "rgAction"}, {"conformFps", "29.97"}}}}).ok);
  // This action is given as an object with a null value, yet the report lists it by its bare name.
  ASSERT_TRUE(driver.cmd("record_ladybug_action", {{"action", {{"BATCH_STOPPED", nullptr}}}}).ok);

  auto sent = driver.cmd("send_problem_report", {{"input", {{"comment", "Client_X.mov froze"}}}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(keys_of(sent.value), (std::vector<std::string>{"accepted", "deliveryId", "reportId"}));  // sorted too
  EXPECT_EQ(sent.value["accepted"], true);
  EXPECT_EQ(sent.value["deliveryId"], "d-1_X");
  const std::string report_id = sent.value["reportId"];
  EXPECT_EQ(report_id.size(), 32u);

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/diagnostics");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  json envelope = json::parse(requests[0]["body"].get<std::string>());
  // The body is parsed a second time as ordered_json because the plain json above has already
  // sorted its keys.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(keys_of(ordered), (std::vector<std::string>{"schemaVersion", "keyId", "reportId", "ciphertext"}));
  EXPECT_EQ(envelope["keyId"], kKeyId);
  // The same id appears in the command's answer, on the readable envelope and inside the sealed
  // report, so a user's id can be matched without opening anything.
  EXPECT_EQ(envelope["reportId"], report_id);

  const std::string plaintext = recipient.open(envelope["ciphertext"]);
  nlohmann::ordered_json report = nlohmann::ordered_json::parse(plaintext);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"schemaVersion", "keyId", "reportId", "installId", "incidentId",
                                      "generatedAtUnixMs", "versions", "system", "media", "settings",
                                      "processingStage", "jobState", "manifestSchemaVersion", "reasonCodes",
                                      "eventCodes", "recentActions", "elapsedMs", "panel", "comment"}));
  EXPECT_EQ(report["reportId"], report_id);
  EXPECT_EQ(report["versions"]["macos"], "14.4.1");
  EXPECT_EQ(report["versions"]["app"], "0.3.206");
  EXPECT_EQ(report["system"]["cpuArch"], "x86_64");
  // Settings are translated for the report: the preset "rgAction" becomes "run_and_gun", and a
  // rate of "29.97" becomes 29970, the value in thousandths as a whole number.
  EXPECT_EQ(report["settings"]["preset"], "run_and_gun");
  EXPECT_EQ(report["settings"]["conformFpsMilli"], 29970);
  EXPECT_EQ(report["recentActions"], json::array({"BATCH_STOPPED"}));
  // The session event is there although the test never records it, while the action list holds
  // just the one entry added above.
  EXPECT_EQ(report["eventCodes"], json::array({"SESSION_STARTED"}));
  EXPECT_EQ(report["panel"], nullptr);
  EXPECT_EQ(report["jobState"], "idle");
  EXPECT_EQ(report["comment"], "Client_X.mov froze");
  // Only the user's own comment may name anything; the rest of the report names no path or project.
  report.erase("comment");
  const std::string rest = report.dump();
  // Both the name and the full path are searched for, since the path could be cut or the name
  // could turn up on its own.
  EXPECT_EQ(rest.find("Secret Project"), std::string::npos) << rest;
  EXPECT_EQ(rest.find(project), std::string::npos) << rest;

  // A saved file holds the same envelope form.
  const std::string target = vltest::fresh_dir("ladybug-save") + "/Velloran-2026-01-05.vldiagnostic";
  auto saved = driver.cmd("save_problem_report", {{"input", {{"comment", ""}}}, {"path", target}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // Comparing the whole object, with its own id put back in, proves that the answer has exactly
  // these two keys and so doesn't echo the path.
  EXPECT_EQ(saved.value, json({{"saved", true}, {"reportId", saved.value["reportId"]}}));
  nlohmann::ordered_json file = nlohmann::ordered_json::parse(vltest::read_file(target));
  EXPECT_EQ(keys_of(file), (std::vector<std::string>{"schemaVersion", "keyId", "reportId", "ciphertext"}));
  EXPECT_EQ(file["reportId"], saved.value["reportId"]);
  EXPECT_FALSE(recipient.open(file["ciphertext"]).empty());
}

// After a real batch on "Secret Project/Client_X.mov" the report carries the job's settings and
// media summaries, and still neither the folder's nor the file's name.
TEST(LadybugSave, AReportAfterARealBatchNamesNeitherFolderNorFile) {
  const std::string clip = vltest::make_clip(
      "sessions-3s-320x180.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  Recipient recipient;
  vltest::Driver driver;
  // Saving needs a configured intake only; nothing is sent.
  use_services(driver, "https://127.0.0.1:9", {}, recipient);
  const std::string scratch = vltest::fresh_dir("ladybug-batch-privacy");
  const std::string project = scratch + "/Secret Project";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  const std::string source = project + "/Client_X.mov";
  // The clip is copied under a telling name inside a telling folder, so the batch works on a real
  // file whose names would show up in a careless report.
  std::filesystem::copy_file(clip, source);
  {
    // The pump lives only in this block, so it is gone before the results are read and the report
    // is saved.
    vltest::ClockPump pump(driver);
    auto started = driver.cmd("start_batch", {{"paths", {source}},
                                              {"settings", {{"outputMode", "xml"}, {"workers", 1},
                                                            {"projectName", "Secret Project"}}}});
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_event("batch-finished", 300000).ok);
  }
  // The batch must have left results. Otherwise a report without names would prove nothing, as
  // there would have been nothing to leak.
  ASSERT_FALSE(driver.fn("runtime_get", {{"fields", {"moment_results"}}}).value["moment_results"].empty());

  const std::string target = scratch + "/after-batch.vldiagnostic";
  auto saved = driver.cmd("save_problem_report", {{"input", {{"comment", ""}}}, {"path", target}});
  ASSERT_TRUE(saved.ok) << saved.error;
  const std::string plaintext = recipient.open(json::parse(vltest::read_file(target))["ciphertext"]);
  json report = json::parse(plaintext);
  // The batch is in the report: its media and its stage.
  EXPECT_FALSE(report["media"].empty()) << plaintext;
  // The raw text is searched whole, with nothing removed first, because the comment sent with this
  // save is empty.
  EXPECT_EQ(plaintext.find("Secret Project"), std::string::npos) << plaintext;
  EXPECT_EQ(plaintext.find("Client_X"), std::string::npos) << plaintext;
  // The batch's own writes (its exports and their journals) end with the driver.
  driver.close_and_wait();
  std::filesystem::remove_all(scratch);
}

TEST(LadybugSend, IntakeConfirmationRules) {
  Recipient recipient;
  vltest::HttpsStub target(json{{"/v1/diagnostics", {{"status", 200}, {"body", R"({"accepted":true})"}}}}, true);
  // One scripted answer and what the sender should make of it. The error is matched as a prefix,
  // and a null delivery id means delivered without a usable id.
  struct Case {
    json answer;
    std::string error;  // empty: delivered
    json delivery_id = nullptr;
  };
  // Only a JSON boolean true confirms delivery: the text "true" and an array don't, and a 400
  // fails even with a body that says accepted. A malformed id, such as one with a dot or 97
  // characters, is dropped to null without failing the delivery, while an empty one is passed on.
  // A reply one byte over 10 MiB is treated as invalid JSON.
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", R"({"accepted":"true"})"}}, "The intake did not confirm delivery"},
      {{{"status", 200}, {"body", R"([true])"}}, "The intake did not confirm delivery"},
      {{{"status", 200}, {"contentType", "text/plain"}, {"body", "thanks"}}, "Intake confirmation was not valid JSON"},
      {{{"status", 200}, {"bodySize", 10 * 1024 * 1024 + 1}}, "Intake confirmation was not valid JSON"},
      {{{"status", 400}, {"body", R"({"accepted":true})"}},
       "Diagnostic delivery failed: The requested URL returned error: 400"},
      {{{"status", 200}, {"body", R"({"accepted":true,"deliveryId":"a.b"})"}}, "", nullptr},
      {{{"status", 200}, {"body", R"({"accepted":true,"deliveryId":")" + std::string(97, 'x') + "\"}"}}, "", nullptr},
      {{{"status", 200}, {"body", R"({"accepted":true,"deliveryId":""})"}}, "", ""},
      {{{"status", 307}, {"location", target.plain_base() + "/v1/diagnostics"}}, "Diagnostic delivery failed: "},
  };
  for (const auto& c : cases) {
    // Each case gets its own stub and driver, so no answer or recorded state carries over to the
    // next one.
    vltest::HttpsStub stub(json{{"/v1/diagnostics", c.answer}});
    vltest::Driver driver;
    use_services(driver, stub.base(), {}, recipient);
    auto sent = driver.cmd("send_problem_report", {{"input", {{"comment", "secret text"}}}});
    if (c.error.empty()) {
      ASSERT_TRUE(sent.ok) << c.answer.dump() << " " << sent.error;
      EXPECT_EQ(sent.value["deliveryId"], c.delivery_id) << c.answer.dump();
    } else {
      EXPECT_FALSE(sent.ok) << c.answer.dump();
      // rfind from position 0 tests for a prefix. The redirect case needs this, as only the start
      // of its message is fixed.
      EXPECT_EQ(sent.error.rfind(c.error, 0), 0u) << c.answer.dump() << " gave " << sent.error;
    }
  }
  // The redirect to plain HTTP was refused before anything reached the plain listener.
  for (const auto& request : target.requests()) EXPECT_NE(request["listener"], "plain") << request.dump();
}

TEST(LadybugFeatureRequest, CleansChecksAndDelivers) {
  Recipient recipient;
  vltest::HttpsStub stub(
      json{{"/v1/feature-requests", {{"status", 200}, {"body", R"({"accepted":true,"deliveryId":"any text.ok"})"}}}});
  vltest::Driver driver;
  use_services(driver, stub.base(), {}, recipient);
  // Two things are wrong here, the address and a blank answer, and the address is the one
  // reported, so it is checked first.
  EXPECT_EQ(driver.cmd("send_feature_request", {{"input", feature_input({{"email", "nobody"}, {"howOften", " "}})}}).error,
            "Email address is not valid");
  EXPECT_EQ(driver.cmd("send_feature_request", {{"input", feature_input({{"howOften", " \n "}})}}).error,
            "Complete all four feature questions");
  // Unknown keys and a wrongly typed flag are refused too, but only the refusal is checked, not
  // its wording.
  EXPECT_FALSE(driver.cmd("send_feature_request", {{"input", feature_input({{"extra", 1}})}}).ok);
  EXPECT_FALSE(driver.cmd("send_feature_request", {{"input", feature_input({{"includeCompatibility", "no"}})}}).ok);
  // None of the four refused requests may have reached the service, so every check has to run
  // before sending.
  EXPECT_TRUE(stub.requests().empty());

  auto sent = driver.cmd("send_feature_request",
                         {{"input", feature_input({{"tryingToDo", std::string(2500, 'y')},
                                                   {"email", "   "},
                                                   {"includeCompatibility", false}})}});
  ASSERT_TRUE(sent.ok) << sent.error;
  // This id has a space and a dot and comes back unchanged, whereas a problem report's id with a
  // dot is dropped.
  EXPECT_EQ(sent.value["deliveryId"], "any text.ok");
  auto with_compat = driver.cmd("send_feature_request", {{"input", feature_input({{"email", " me@x.io "}})}});
  ASSERT_TRUE(with_compat.ok) << with_compat.error;

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::ordered_json first = nlohmann::ordered_json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"schemaVersion", "requestId", "tryingToDo", "slowsYouDown",
                                                      "desiredChange", "howOften", "email", "compatibility"}));
  EXPECT_EQ(first["requestId"], sent.value["reportId"]);
  EXPECT_EQ(first["tryingToDo"].get<std::string>(), std::string(2000, 'y'));
  EXPECT_EQ(first["email"], nullptr);
  EXPECT_EQ(first["compatibility"], nullptr);
  json second = json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(second["email"], "me@x.io");
  EXPECT_EQ(second["compatibility"], json({{"appVersion", "0.3.206"}, {"coreVersion", "3.135"}, {"cpuArch", "x86_64"}}));
}

TEST(LadybugFeedback, ChecksThenTriesTheBasesInOrder) {
  Recipient recipient;
  const std::string message = "The export stops at 80 percent.";
  {
    vltest::Driver driver;
    // Both bases refuse the connection, so the first two errors, which differ from the connection
    // error, show that the input is checked before anything is sent.
    use_services(driver, "https://intake.invalid", {vltest::refused_base(), vltest::refused_base()}, recipient);
    EXPECT_EQ(driver.cmd("send_feedback", {{"input", feedback_input("Question", message)}}).error,
              "Choose Problem, Feature idea or Question.");
    // The text is 13 characters long but 9 without its outer spaces, and the trimmed length is
    // what counts.
    EXPECT_EQ(driver.cmd("send_feedback", {{"input", feedback_input("question", "  ninechars  ")}}).error,
              "Please write at least 10 characters.");
    EXPECT_EQ(driver.cmd("send_feedback", {{"input", feedback_input("problem", message)}}).error,
              "Couldn't reach Velloran support. Check your connection, or email us instead.");
  }
  {
    vltest::HttpsStub fallback(json{{"/v1/feedback", {{"status", 200}, {"body", R"({"ok":true})"}}}});
    vltest::Driver driver;
    // The first base can't be reached, so the message must arrive at the second.
    use_services(driver, "https://intake.invalid", {vltest::refused_base(), fallback.base()}, recipient);
    auto sent = driver.cmd("send_feedback", {{"input", feedback_input("feature", " " + message)}});
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.value, nullptr);
    auto requests = fallback.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"email", "message", "system", "type"}));
    EXPECT_EQ(body["message"], " " + message);  // sent as given
    // The input gave only the app version; the other five keys were added on the way out.
    EXPECT_EQ(keys_of(body["system"]),
              (std::vector<std::string>{"appVersion", "chip", "coreVersion", "macos", "model", "ram"}));
  }
  {
    // A failure status with a readable JSON message is a final answer. Its text goes to the user
    // and the second base is left alone, so a service can turn messages away on purpose.
    vltest::HttpsStub primary(
        json{{"/v1/feedback", {{"status", 500}, {"body", R"({"ok":false,"message":"Closed for maintenance."})"}}}});
    vltest::HttpsStub fallback(json{{"/v1/feedback", {{"status", 200}, {"body", R"({"ok":true})"}}}});
    vltest::Driver driver;
    use_services(driver, "https://intake.invalid", {primary.base(), fallback.base()}, recipient);
    EXPECT_EQ(driver.cmd("send_feedback", {{"input", feedback_input("question", message)}}).error,
              "Closed for maintenance.");
    EXPECT_TRUE(fallback.requests().empty());
  }
  {
    // An HTML error page isn't an answer, so the next base is tried. That one says "true" as text
    // rather than a boolean, which doesn't count as success, and a general message results because
    // the services were reached.
    vltest::HttpsStub primary(json{{"/v1/feedback", {{"status", 502}, {"contentType", "text/html"}, {"body", "<h1>bad</h1>"}}}});
    vltest::HttpsStub fallback(json{{"/v1/feedback", {{"status", 200}, {"body", R"({"ok":"true"})"}}}});
    vltest::Driver driver;
    use_services(driver, "https://intake.invalid", {primary.base(), fallback.base()}, recipient);
    EXPECT_EQ(driver.cmd("send_feedback", {{"input", feedback_input("question", message)}}).error,
              "Your message could not be delivered right now.");
    EXPECT_EQ(fallback.requests().size(), 1u);
  }
}

TEST(LadybugFeedback, SystemInfoHasTheSixTexts) {
  vltest::DriverOptions options;
  // With no sw_vers to be found the version becomes an empty text, and the command still succeeds
  // with all six keys.
  options.env = {"PATH=/nonexistent"};  // no sw_vers
  vltest::Driver driver(options);
  auto info = driver.cmd("feedback_system_info");
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(keys_of(info.value), (std::vector<std::string>{"appVersion", "chip", "coreVersion", "macos", "model", "ram"}));
  EXPECT_EQ(info.value["appVersion"], "0.3.206");
  EXPECT_EQ(info.value["macos"], "");
  EXPECT_NE(info.value["ram"].get<std::string>().find(" GB"), std::string::npos);
}

TEST(LadybugActions, PageActionsEnterTheRing) {
  vltest::Driver driver;
  // A bare name and an object with a null value are both accepted and stored alike.
  EXPECT_EQ(driver.cmd("record_ladybug_action", {{"action", "APP_STARTED"}}).value, nullptr);
  auto recorded = driver.cmd("record_ladybug_action", {{"action", {{"BATCH_STOPPED", nullptr}}}});
  ASSERT_TRUE(recorded.ok) << recorded.error;
  EXPECT_EQ(recorded.value, nullptr);
  // An unknown action is refused and leaves no trace: the list below holds just the two valid
  // ones, oldest first.
  EXPECT_FALSE(driver.cmd("record_ladybug_action", {{"action", "BATCH_PAUSED"}}).ok);
  auto record = driver.fn("diagnostics_get");
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.value["recentActions"], json::array({"APP_STARTED", "BATCH_STOPPED"}));
}

}  // namespace
