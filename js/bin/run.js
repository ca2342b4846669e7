// Runs one of the commands, built for Node, as the native command runs: the
// same arguments, files, standard streams, messages and exit status.
import { readFileSync, readlinkSync } from 'node:fs';
import { createRequire } from 'node:module';

// Whether standard stream `fd` was closed when the process started. Node
// opens /dev/null (read and write) in the place of a closed standard
// stream before any script runs, so that reading it gives nothing and
// writing it loses everything in silence; a shell's redirection to
// /dev/null opens it for one direction only. Told where /proc tells it.
function closedAtStart(fd) {
  try {
    if (readlinkSync(`/proc/self/fd/${fd}`) !== '/dev/null') return false;
    const flags = /^flags:\s*([0-7]+)/m.exec(readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8'));
    return flags !== null && (parseInt(flags[1], 8) & 3) === 2;
  } catch {
    return false;
  }
}

export function run(command) {
  const start = createRequire(import.meta.url)(`../lib/${command}.cjs`);
  start({
    // Its name in messages is the command's, not this script's path.
    thisProgram: command,
    arguments: process.argv.slice(2),
    // Handed over here: the script's own loader would fetch() the path.
    wasmBinary: readFileSync(new URL(`../lib/${command}.wasm`, import.meta.url)),
    // Met as closed, as the native command meets them (lib/*.cjs).
    closedStreams: [0, 1].filter(closedAtStart),
  });
}
