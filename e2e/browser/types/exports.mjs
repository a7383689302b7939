// Compares the declarations with the module itself: prints, as JSON, the names each exports and
// every exported constant whose declared literal type differs from the module's value.
// Usage: node exports.mjs DIR   (DIR holds qel-assistant.js and qel-assistant.d.ts)
import path from "node:path";
import { pathToFileURL } from "node:url";
import ts from "typescript";

const dir = path.resolve(process.argv[2]);
const declarations = path.join(dir, "qel-assistant.d.ts");
const module = await import(pathToFileURL(path.join(dir, "qel-assistant.js")).href);

const program = ts.createProgram([declarations], { noEmit: true, types: [], lib: ["lib.es2022.d.ts", "lib.dom.d.ts"] });
const checker = program.getTypeChecker();
const source = program.getSourceFile(declarations);
const declared = checker.getExportsOfModule(checker.getSymbolAtLocation(source));

const mismatches = [];
for (const symbol of declared) {
  const name = symbol.getName();
  const type = checker.getTypeOfSymbol(symbol);
  if (type.isLiteral() && type.value !== module[name]) {
    mismatches.push({ name, declared: type.value, actual: module[name] ?? null });
  }
  if (type.getCallSignatures().length > 0 && typeof module[name] !== "function") {
    mismatches.push({ name, declared: "function", actual: typeof module[name] });
  }
}
// Interfaces and type aliases exist only in the declarations.
const resolved = (s) => (s.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(s) : s);
const valueExports = declared.filter((s) => resolved(s).flags & ts.SymbolFlags.Value).map((s) => s.getName());
console.log(JSON.stringify({
  declared: valueExports.sort(),
  module: Object.keys(module).sort(),
  defaultKeys: Object.keys(module.default).sort(),
  mismatches,
}));
