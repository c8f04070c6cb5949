/*
 * Deletes or forgets a clip's substrate trims. The output folder is resolved first, the rows are
 * then edited and their files removed under the results lock, and the event goes out after that
 * lock is released.
 */
#include "mediatools/substrate_erase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "core/paths.h"

namespace vl {

void erase_substrate_trims(App& app, const std::string& clip) {
  RuntimeState& state = *app.state;
  std::optional<std::string> output = state.output_folder.snapshot();
  std::optional<std::string> canonical_output;
  if (output) {
    if (auto resolved = canonical_path(*output)) canonical_output = *resolved;
  }
  std::vector<std::string> erased, cleared;
  {
    auto lock = state.moment_results.lock();
    state.moment_results.value.edit_each([&](MomentResult& row) {
      if (!row.substrate || !same_path(row.file, clip) || !row.dest) return;
      // Moving the text out leaves the optional engaged, so the reset is what makes the row forget
      // its trim.
      std::string dest = std::move(*row.dest);
      row.dest.reset();
      struct stat st {};
      // lstat does not follow links, so a link is forgotten and its target untouched. Without a
      // resolvable output folder nothing is deleted.
      if (!canonical_output || ::lstat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        cleared.push_back(dest);
        return;
      }
      auto resolved = canonical_path(dest);
      if (!resolved || !path_within(*resolved, *canonical_output)) {
        cleared.push_back(dest);
        return;
      }
      if (::unlink(dest.c_str()) == 0) {
        erased.push_back(dest);
      } else if (::lstat(dest.c_str(), &st) != 0 && errno == ENOENT) {
        // A file that vanished before the unlink counts as cleared, not as a failure.
        cleared.push_back(dest);
      } else {
        // The file is still there, so the row gets its path back and a later call can try again.
        row.dest = dest;
      }
    });
  }
  if (erased.empty() && cleared.empty()) return;
  (void)emit_event(app, Event::substrate_trims_erased,
                   nlohmann::ordered_json{{"file", clip}, {"erased", erased}, {"cleared", cleared}});
}

}  // namespace vl
