#pragma once
// The selects timelines that the export layout writes into a job: in the job folder and in each
// tier folder of XML/ (and its editor folders), reached only through real folders of the job.
#include <string>
#include <vector>

namespace vl {

// Regular files whose name, ASCII-lowercased, holds "_selects" and ends in ".xml" or ".fcpxml";
// in path order. Unreadable folders are passed over.
std::vector<std::string> list_job_xml_files(const std::string& job_folder);

}  // namespace vl
