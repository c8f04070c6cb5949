    document.documentElement.setAttribute("data-velloran-ready", "true");
    const readyBadge = document.getElementById("app-version");
    if (readyBadge) readyBadge.title = "Velloran v@VL_APP_VERSION@ — interface ready";
  } catch (error) {
    const text = String((error && error.stack) || error);
    globalThis.__VELLORAN_STARTUP_ERROR__ = text;
    const badge = document.getElementById("app-version");
    if (badge) {
      badge.textContent = "v@VL_APP_VERSION@ · startup error";
      badge.classList.add("startup-error");
      badge.title = text;
    }
    console.error("Velloran startup failed", error);
  }
})();
