// Whether the page holds a project: an output folder together with rows, clips waiting for
// proxies or a name the user gave the project.
function isProjectLoaded() {
  if (!pageState.outputDir) return false;
  const needs = pageState.proxyNeeds;
  const needsCount = needs instanceof Map ? needs.size : needs && typeof needs === "object" ? Object.keys(needs).length : 0;
  return pageState.rows.size > 0 || needsCount > 0 || pageState.projectNameExplicit === true;
}
