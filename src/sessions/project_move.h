#pragma once
// Moving the loaded project into an empty folder on the same drive: one rename of the folder,
// then every path record inside it pointed at the new place in one job-file transaction.
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "base/result.h"

namespace vl {

struct App;

// change_project_output {outputDir, destination, rampsFolder}:
// {outputFolder, rampsFolder, manifestPath}, or one sentence.
Outcome change_project_output(App& app, const CallArgs& args);

// "Could not prepare the empty destination: {}".
std::string empty_destination_error(const std::string& cause);

// The path-record files below a moved project folder (JSON, XML, CSV, FCPXML and manifests),
// in listing order; data/backups, data/cache, data/analysis-cache, links and the job-file
// layer's own journals are passed over.
Result<std::vector<std::string>> inspect_moved_project_files(const std::string& folder);

// Rewrites every path record of the moved project, its session included, in one transaction
// and answers the job's manifest in the new folder (none without one). The manifest is located
// before anything is written.
Result<std::optional<std::string>> read_moved_session(const std::string& new_folder, const std::string& old_folder,
                                                      const std::string& new_ramps);

// What a move does when its records could not be rewritten. A transaction that had begun
// committing (its journal is still in the new folder) is rolled forward at once: success lets
// the move complete, otherwise the project stays at the new folder with the journal left for
// the next open ("The project moved, but …"). Otherwise the folder is renamed back and the
// empty destination made again ("The move was rolled back because …").
Status settle_failed_move(const std::string& old_folder, const std::string& new_folder, const std::string& failure);

// The move's record (data/project-move.json: the old folder, the new one and the new Ramps
// folder) is written before the rename and removed once the records name the new folder.
// At an open of a job holding one: at the new place the path records are rewritten as the move
// would have (true); at the old place (the rename never happened) the record is dropped
// (false); anywhere else it is left alone (false). A damaged record is passed over with a
// warning line; a rewrite that fails is one sentence.
Result<bool> finish_interrupted_move(App& app, const std::string& job_folder);
Status remove_move_record(const std::string& job_folder);

}  // namespace vl
