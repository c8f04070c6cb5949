(function velloranBoot() {
  "use strict";
  if (globalThis.__VELLORAN_BOOTED__) return;
  globalThis.__VELLORAN_BOOTED__ = true;
  try {
