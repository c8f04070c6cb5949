// Reads the page's side of its contract with the core from the page's own sources: every
// callCore call (the command's name and the keys of its argument object, with what each key's
// value is known to be) and every event the page listens to. The core's side and the comparison
// are tests/app/contract_test.cpp, which runs this script.
// Usage: node contract.mjs [path/to/ui/js]   (default: ../../ui/js) → one JSON object on stdout
// (readPageContract gives the same object to a page test):
//   {"calls": [{"where", "commands": [names], "keys": {key: [value]} | null, "open": bool}],
//    "listens": [{"where", "name"}], "problems": ["where: sentence"]}
// A value is {"value": JSON} when the page writes it out, {"type": "string" | "number" |
// "boolean" | "array" | "object" | "absent"} when only its type is certain, and
// {"type": "unknown"} otherwise; a key lists every value its expression may give.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Linter } from 'eslint';
import globals from 'globals';

const here = path.dirname(fileURLToPath(import.meta.url));

const UNKNOWN = { type: 'unknown' };
const STRING_METHODS = new Set(['trim', 'join', 'toLowerCase', 'toUpperCase', 'toFixed', 'padStart', 'padEnd']);
const ARRAY_METHODS = new Set(['map', 'filter', 'concat', 'flat', 'flatMap']);
const NUMBER_FUNCTIONS = new Set(['Number', 'parseInt', 'parseFloat']);
// The bridge's methods and the one page function each may be called from.
const BRIDGE_WRAPPERS = new Map([['invoke', 'callCore'], ['listen', 'listenCore']]);

function exact(value) {
  return { value };
}

let sourceCode = null;  // the file being read, for the scope of names
const resolving = new Set();  // constants being read, so that no chain of them loops

// Every value the expression may give (a conditional or a fallback gives several).
function valuesOf(node) {
  switch (node.type) {
    case 'Literal':
      if (node.regex) return [UNKNOWN];
      return [exact(node.value)];
    case 'TemplateLiteral':
      return node.expressions.length === 0 ? [exact(node.quasis[0].value.cooked)] : [{ type: 'string' }];
    case 'Identifier': {
      if (node.name === 'undefined') return [{ type: 'absent' }];
      // A constant declared with its value is read through to that value.
      const def = definitionOf(node);
      if (!def || def.type !== 'Variable' || def.parent.kind !== 'const' || !def.node.init) return [UNKNOWN];
      if (def.node.id.type !== 'Identifier' || resolving.has(def.node)) return [UNKNOWN];
      resolving.add(def.node);
      try {
        return valuesOf(def.node.init);
      } finally {
        resolving.delete(def.node);
      }
    }
    case 'ConditionalExpression':
      return [...valuesOf(node.consequent), ...valuesOf(node.alternate)];
    case 'LogicalExpression': {
      const right = valuesOf(node.right);
      // The left side is given only when it is truthy (||), not nullish (??) or falsy (&&).
      const left = valuesOf(node.left).filter((v) => {
        if (!('value' in v)) return v.type !== 'absent';
        if (node.operator === '||') return Boolean(v.value);
        if (node.operator === '??') return v.value !== null;
        return !v.value;
      });
      return [...left, ...right];
    }
    case 'UnaryExpression':
      if (node.operator === '!') return [{ type: 'boolean' }];
      if (node.operator === '-' || node.operator === '+') {
        const [inner] = valuesOf(node.argument);
        if (inner && typeof inner.value === 'number') return [exact(node.operator === '-' ? -inner.value : inner.value)];
        return [{ type: 'number' }];
      }
      if (node.operator === 'typeof') return [{ type: 'string' }];
      if (node.operator === 'void') return [{ type: 'absent' }];
      return [UNKNOWN];
    case 'BinaryExpression':
      if (['==', '!=', '===', '!==', '<', '<=', '>', '>=', 'instanceof', 'in'].includes(node.operator)) {
        return [{ type: 'boolean' }];
      }
      if (node.operator === '+') {
        const sides = [...valuesOf(node.left), ...valuesOf(node.right)];
        if (sides.some((v) => v.type === 'string' || typeof v.value === 'string')) return [{ type: 'string' }];
        if (sides.every((v) => v.type === 'number' || typeof v.value === 'number')) return [{ type: 'number' }];
        return [UNKNOWN];
      }
      return [{ type: 'number' }];
    case 'ArrayExpression': {
      const items = node.elements.map((e) => (e && e.type !== 'SpreadElement' ? valuesOf(e) : [UNKNOWN]));
      if (items.every((v) => v.length === 1 && 'value' in v[0])) return [exact(items.map((v) => v[0].value))];
      return [{ type: 'array' }];
    }
    case 'ObjectExpression': {
      const entries = {};
      for (const p of node.properties) {
        const key = p.type === 'Property' ? propertyKey(p) : null;
        const values = key === null ? [UNKNOWN] : valuesOf(p.value);
        if (key === null || values.length !== 1 || !('value' in values[0])) return [{ type: 'object' }];
        entries[key] = values[0].value;
      }
      return [exact(entries)];
    }
    case 'CallExpression': {
      const callee = node.callee;
      if (callee.type === 'Identifier') {
        if (callee.name === 'String') return [{ type: 'string' }];
        if (callee.name === 'Boolean') return [{ type: 'boolean' }];
        if (NUMBER_FUNCTIONS.has(callee.name)) return [{ type: 'number' }];
      }
      if (callee.type === 'MemberExpression' && !callee.computed) {
        const method = callee.property.name;
        if (callee.object.type === 'Identifier' && callee.object.name === 'Math') return [{ type: 'number' }];
        if (callee.object.type === 'Identifier' && callee.object.name === 'Array' && method === 'from') {
          return [{ type: 'array' }];
        }
        if (STRING_METHODS.has(method)) return [{ type: 'string' }];
        if (ARRAY_METHODS.has(method)) return [{ type: 'array' }];
      }
      return [UNKNOWN];
    }
    case 'AwaitExpression':
    default:
      return [UNKNOWN];
  }
}

function distinct(values) {
  const seen = new Set();
  return values.filter((v) => {
    const text = JSON.stringify(v);
    return !seen.has(text) && seen.add(text);
  });
}

function propertyKey(property) {
  if (property.computed) return null;
  if (property.key.type === 'Identifier') return property.key.name;
  if (property.key.type === 'Literal') return String(property.key.value);
  return null;
}

// The command names a call may send: a written name, or a choice between written names.
function commandNames(node) {
  if (node.type === 'Literal' && typeof node.value === 'string') return [node.value];
  if (node.type === 'ConditionalExpression') {
    const a = commandNames(node.consequent);
    const b = commandNames(node.alternate);
    return a && b ? [...a, ...b] : null;
  }
  return null;
}

// The variable's definition, found from the scope the node is in.
function definitionOf(node) {
  for (let scope = sourceCode.getScope(node); scope; scope = scope.upper) {
    const variable = scope.set.get(node.name);
    if (variable) return variable.defs[0] || null;
  }
  return null;
}

// The events a listenCore call subscribes to, each with the node that names it: a written name,
// a constant holding one, or the first element of each entry of a written table the name is read
// from (for-of).
function listenedNames(node) {
  if (node.type === 'Literal' && typeof node.value === 'string') return [{ name: node.value, node }];
  if (node.type !== 'Identifier') return null;
  const def = definitionOf(node);
  if (!def || def.type !== 'Variable') return null;
  const declarator = def.node;
  if (declarator.init && def.parent.kind === 'const') return listenedNames(declarator.init);
  const loop = def.parent.parent;
  if (!loop || loop.type !== 'ForOfStatement' || loop.left !== def.parent) return null;
  if (declarator.id.type !== 'ArrayPattern' || declarator.id.elements[0] !== def.name) return null;
  if (loop.right.type !== 'Identifier') return null;
  const tableDef = definitionOf(loop.right);
  const table = tableDef && tableDef.type === 'Variable' && tableDef.parent.kind === 'const' ? tableDef.node.init : null;
  if (!table || table.type !== 'ArrayExpression') return null;
  const names = [];
  for (const entry of table.elements) {
    if (!entry || entry.type !== 'ArrayExpression' || entry.elements.length === 0) return null;
    const inner = listenedNames(entry.elements[0]);
    if (!inner) return null;
    names.push(...inner);
  }
  return names;
}

function pageFiles(jsDir) {
  return fs.readFileSync(path.join(jsDir, 'order.txt'), 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));
}

function readFile(jsDir, rel, result) {
  const code = fs.readFileSync(path.join(jsDir, rel), 'utf8');
  const file = `ui/js/${rel}`;
  const at = (node) => `${file}:${node.loc.start.line}`;
  const rule = {
    create(context) {
      sourceCode = context.sourceCode;
      return {
        CallExpression(node) {
          const callee = node.callee;
          if (callee.type === 'Identifier' && callee.name === 'callCore') {
            const [name, args] = node.arguments;
            const commands = name ? commandNames(name) : null;
            if (!commands) {
              result.problems.push(`${at(node)}: callCore is called without the command's name written at the call`);
              return;
            }
            if (args === undefined) {
              result.calls.push({ where: at(node), commands, keys: {}, open: false });
              return;
            }
            if (args.type !== 'ObjectExpression') {
              result.problems.push(`${at(node)}: the arguments of ${commands.join(' / ')} are not written at the call`);
              return;
            }
            const keys = {};
            let open = false;
            for (const p of args.properties) {
              const key = p.type === 'Property' ? propertyKey(p) : null;
              if (key === null) {
                open = true;
                continue;
              }
              keys[key] = distinct(valuesOf(p.value));
            }
            result.calls.push({ where: at(node), commands, keys, open });
          } else if (callee.type === 'Identifier' && callee.name === 'listenCore') {
            const [name] = node.arguments;
            const names = name ? listenedNames(name) : null;
            if (!names) {
              result.problems.push(`${at(node)}: listenCore is called without the event's name written or tabled`);
              return;
            }
            for (const event of names) result.listens.push({ where: at(event.node), name: event.name });
          } else if (callee.type === 'MemberExpression' && !callee.computed && callee.object.type === 'Identifier' &&
                     callee.object.name === 'coreBridge' && BRIDGE_WRAPPERS.has(callee.property.name)) {
            // The bridge is reached only through callCore and listenCore, whose bodies call it.
            const wrapper = BRIDGE_WRAPPERS.get(callee.property.name);
            const inside = sourceCode.getAncestors(node).some((a) => a.type === 'FunctionDeclaration' &&
              a.id && a.id.name === wrapper);
            if (!inside) result.problems.push(`${at(node)}: the core is called around ${wrapper}`);
          }
        },
      };
    },
  };
  const linter = new Linter({ configType: 'flat' });
  const messages = linter.verify(code, [{
    plugins: { contract: { rules: { read: rule } } },
    languageOptions: { ecmaVersion: 2023, sourceType: 'script', globals: globals.browser },
    rules: { 'contract/read': 'error' },
  }], { filename: file });
  for (const m of messages) {
    if (m.fatal) result.problems.push(`${file}:${m.line}: ${m.message}`);
  }
}

export function readPageContract(jsDir = path.join(here, '../../ui/js')) {
  const result = { calls: [], listens: [], problems: [] };
  for (const rel of pageFiles(jsDir)) readFile(jsDir, rel, result);
  return result;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  process.stdout.write(`${JSON.stringify(readPageContract(process.argv[2] ? path.resolve(process.argv[2]) : undefined))}\n`);
}
