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

// Names the page reads from its host besides the browser's own: none today. Declare any new one
// here, once, with a line on who provides it.
const PAGE_GLOBALS = {};

const RULES = {
  // A call to a name no page file defines: the part that should define it is missing.
  'no-undef': 'error',
  // startupChain, the start-up promise, is read by the page harness to wait for start-up.
  'no-unused-vars': ['error', { vars: 'all', args: 'none', caughtErrors: 'none', varsIgnorePattern: '^startupChain$' }],
  'no-redeclare': 'error',
  // A failure is shown, or a comment in the empty handler or block says why it may be ignored.
  'no-empty-function': 'error',
  'no-empty': 'error',
  'page/drawn-controls': 'error',
  // No function passes 150 lines, as in the core (scripts/check-sizes); the boot wrapper,
  // an immediately invoked function, is not counted.
  'max-lines-per-function': ['error', { max: 150 }],
};

// Calls whose function arguments run later, as handlers of an event, a promise or a timer.
const HANDLER_CALLS = new Set(['addEventListener', 'then', 'catch', 'finally', 'setTimeout', 'setInterval',
  'requestAnimationFrame', 'queueMicrotask']);

function isHiddenClassCall(node) {
  const callee = node.callee;
  return callee.type === 'MemberExpression' && !callee.computed &&
    ['add', 'remove', 'toggle'].includes(callee.property.name) &&
    callee.object.type === 'MemberExpression' && !callee.object.computed && callee.object.property.name === 'classList' &&
    node.arguments.some((arg) => arg.type === 'Literal' && arg.value === 'hidden');
}

// The function a write belongs to: the nearest function declaration, or a function stored in a
// top-level constant; functions in between (an iteration's callback, a local helper) belong to
// it too. A function handed to an event, a promise or a timer is a handler of its own.
function owningFunction(ancestors) {
  for (let i = ancestors.length - 1; i >= 0; i -= 1) {
    const node = ancestors[i];
    if (node.type === 'FunctionDeclaration') return node.id.name;
    if (node.type !== 'FunctionExpression' && node.type !== 'ArrowFunctionExpression') continue;
    const parent = ancestors[i - 1];
    if (parent && parent.type === 'CallExpression' && parent.arguments.includes(node)) {
      const callee = parent.callee;
      const name = callee.type === 'MemberExpression' ? callee.property.name : callee.name;
      if (HANDLER_CALLS.has(name)) return `a handler given to ${name}`;
    }
    const declarator = parent && parent.type === 'VariableDeclarator' ? parent : null;
    if (declarator && ancestors[i - 3] && ancestors[i - 3].type === 'Program') return declarator.id.name;
  }
  return 'the top level';
}

// A control's enabled or shown state (its disabled or hidden property, its "hidden" class) is
// written only where it is drawn from the state it follows: refreshControls for the page's
// controls, a draw… function for a dialog's or popover's own state. A handler changes the state
// and draws it, so no road leaves a control as an earlier state set it.
const drawnControls = {
  meta: { type: 'problem', schema: [] },
  create(context) {
    const check = (node, what) => {
      const owner = owningFunction(context.sourceCode.getAncestors(node));
      if (owner === 'refreshControls' || /^draw[A-Z]/.test(owner)) return;
      context.report({ node, message: `${what} is written in ${owner}: change the state it follows and draw it (refreshControls or a draw… function).` });
    };
    return {
      AssignmentExpression(node) {
        const left = node.left;
        if (left.type === 'MemberExpression' && !left.computed && ['disabled', 'hidden'].includes(left.property.name)) {
          check(node, `.${left.property.name}`);
        }
      },
      CallExpression(node) {
        if (isHiddenClassCall(node)) check(node, 'The "hidden" class');
      },
    };
  },
};

// The page files in the order they are joined.
export function pageFiles() {
  return fs.readFileSync(path.join(root, 'ui/js/order.txt'), 'utf8').split('\n')
    .map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
}

// Where each source file starts in boot.js: the wrapper's head without its last line feed, one
// line feed, then the files of order.txt in order, each ending in a line feed.
export function fileSpans() {
  const head = fs.readFileSync(path.join(root, 'ui/boot/head.js'), 'utf8').replace(/\n$/, '');
  const spans = [{ file: 'ui/boot/head.js', first: 1, lines: head.split('\n').length }];
  let next = spans[0].lines + 1;
  for (const rel of pageFiles()) {
    let text = fs.readFileSync(path.join(root, 'ui/js', rel), 'utf8');
    if (!text.endsWith('\n')) text += '\n';
    const lines = text.split('\n').length - 1;
    spans.push({ file: `ui/js/${rel}`, first: next, lines });
    next += lines;
  }
  return spans;
}

function sourceMap(spans = fileSpans()) {
  return (line) => {
    for (const s of spans) {
      if (line >= s.first && line < s.first + s.lines) return `${s.file}:${line - s.first + 1}`;
    }
    return `ui/boot/tail.js (boot.js:${line})`;
  };
}

// The findings in a joined script, each as "file:line:column: message (rule)".
export function lintPage(code) {
  const linter = new Linter({ configType: 'flat' });
  const messages = linter.verify(code, [{
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'script',
      globals: { ...globals.browser, ...PAGE_GLOBALS },
    },
    plugins: { page: { rules: { 'drawn-controls': drawnControls } } },
    rules: RULES,
  }]);
  const where = sourceMap();
  return messages.map((m) => `${where(m.line)}:${m.column}: ${m.message}${m.ruleId ? ` (${m.ruleId})` : ''}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const bootPath = process.argv[2] || path.join(root, 'build/ui/boot.js');
  const findings = lintPage(fs.readFileSync(bootPath, 'utf8'));
  for (const finding of findings) console.log(finding);
  if (findings.length) {
    console.log(`page lint: ${findings.length} problem${findings.length === 1 ? '' : 's'}`);
    process.exit(1);
  }
  console.log('page lint: no problems');
}
