// Runs one of the commands, built for Node, as the native command runs: the
// same arguments, files, standard streams, messages and exit status.
import { createRequire } from 'node:module';

export function run(command) {
  const start = createRequire(import.meta.url)(`../lib/${command}.cjs`);
  // Its name in messages is the command's, not this script's path.
  start({ thisProgram: command, arguments: process.argv.slice(2) });
}
