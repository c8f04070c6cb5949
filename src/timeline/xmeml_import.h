#pragma once
// The page's timeline import: an FCP7 xmeml file dropped on the window becomes clips of the
// loaded job. Also the choice of the folder that holds a job's private runtime artefacts.
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "base/result.h"
#include "timeline/xmeml_reader.h"

namespace vl {

struct App;

inline constexpr const char* kImportXmlLabel = "XML import";

// "Cannot read XML: {}" with the read error's text.
std::string read_import_xml(const std::string& error);

// The folder for the job's private runtime artefacts: the output folder itself for a local
// job, the private runtime folder under the relink cache for a shared or cloud job; or one
// error sentence that refuses the caller.
Result<std::string> import_runtime_folder(const std::string& output_folder, const std::string& relink_cache_folder);

// The reply object: sourcePath, sequenceName, outputDir, clips, skipped, skipReasons, skipDetails.
nlohmann::ordered_json import_reply(const XmemlImport& result);
// "FCP7 XML import: {} clips loaded ({} conformed, {} real-time), {} skipped ({})".
std::string import_summary_line(const XmemlImport& result);

// The command {path, outputDir}: runs on the blocking pool (it waits for vl-probe).
Outcome import_xmeml(App& app, const CallArgs& args);

}  // namespace vl
