// The platform's primary shortcut modifier. This desktop build runs on Linux, where the shortcuts
// a Mac takes with Command are taken with Control and written "Ctrl"; the other modifier a Mac
// shortcut excludes (Control there) is the Super key here. The review key map, the ramp pills'
// click and every label, title and help line read the modifier from here and nowhere else.
const PRIMARY_MODIFIER = Object.freeze({
  name: "Ctrl",
  held: (event) => Boolean(event && event.ctrlKey),
  otherHeld: (event) => Boolean(event && event.metaKey),
});

// A shortcut as shown to the user: "Ctrl+Z", "Ctrl+Shift+Z", "Ctrl+click".
function primaryChord(key, { shift = false } = {}) {
  return [PRIMARY_MODIFIER.name, ...(shift ? ["Shift"] : []), key].join("+");
}
