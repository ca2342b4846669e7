import * as sunras from './node_modules/sunras/index.js';
import { check } from './check.js';

check(sunras).then((text) => postMessage(text), (error) => postMessage(`failed: ${error.message}`));
