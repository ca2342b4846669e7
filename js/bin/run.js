// Runs one of the commands, built for Node, as the native command runs: the
// same arguments, files, standard streams, messages and exit status.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

export function run(command) {
  const start = createRequire(import.meta.url)(`../lib/${command}.cjs`);
  start({
    // Its name in messages is the command's, not this script's path.
    thisProgram: command,
    arguments: process.argv.slice(2),
    // Handed over here: the script's own loader would fetch() the path.
    wasmBinary: readFileSync(new URL(`../lib/${command}.wasm`, import.meta.url)),
  });
}
