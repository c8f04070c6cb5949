// Lints the joined page script as the core runs it (boot.js: the boot wrapper around every file
// of ui/js/order.txt, one shared scope) and names each finding by its own file and line.
// Usage: node lint.mjs [path/to/boot.js]   (default: ../../build/ui/boot.js)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Linter } from 'eslint';
import globals from 'globals';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const bootPath = process.argv[2] || path.join(root, 'build/ui/boot.js');

// Names the page reads from its host besides the browser's own: none today. Declare any new one
// here, once, with a line on who provides it.
const PAGE_GLOBALS = {};

const RULES = {
  'no-undef': 'error',
  // startupChain, the start-up promise, is read by the page harness to wait for start-up.
  'no-unused-vars': ['error', { vars: 'all', args: 'none', caughtErrors: 'none', varsIgnorePattern: '^startupChain$' }],
  'no-redeclare': 'error',
  // No function passes 150 lines, as in the core (scripts/check-function-length); the boot wrapper,
  // an immediately invoked function, is not counted.
  'max-lines-per-function': ['error', { max: 150 }],
};

// Where each source file starts in boot.js: the wrapper's head without its last line feed, one
// line feed, then the files of order.txt in order, each ending in a line feed.
function sourceMap() {
  const head = fs.readFileSync(path.join(root, 'ui/boot/head.js'), 'utf8').replace(/\n$/, '');
  const spans = [{ file: 'ui/boot/head.js', first: 1, lines: head.split('\n').length }];
  let next = spans[0].lines + 1;
  const order = fs.readFileSync(path.join(root, 'ui/js/order.txt'), 'utf8').split('\n')
    .map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
  for (const rel of order) {
    let text = fs.readFileSync(path.join(root, 'ui/js', rel), 'utf8');
    if (!text.endsWith('\n')) text += '\n';
    const lines = text.split('\n').length - 1;
    spans.push({ file: `ui/js/${rel}`, first: next, lines });
    next += lines;
  }
  return (line) => {
    for (const s of spans) {
      if (line >= s.first && line < s.first + s.lines) return `${s.file}:${line - s.first + 1}`;
    }
    return `ui/boot/tail.js (boot.js:${line})`;
  };
}

const code = fs.readFileSync(bootPath, 'utf8');
const linter = new Linter({ configType: 'flat' });
const messages = linter.verify(code, [{
  languageOptions: {
    ecmaVersion: 2023,
    sourceType: 'script',
    globals: { ...globals.browser, ...PAGE_GLOBALS },
  },
  rules: RULES,
}]);
const where = sourceMap();
for (const m of messages) {
  console.log(`${where(m.line)}:${m.column}: ${m.message}${m.ruleId ? ` (${m.ruleId})` : ''}`);
}
if (messages.length) {
  console.log(`page lint: ${messages.length} problem${messages.length === 1 ? '' : 's'}`);
  process.exit(1);
}
console.log('page lint: no problems');
