// What every browser benchmark sets up first: the test tools' modules on the module path and the
// environment that the browser tests' support module reads, for one build folder.
'use strict';

const path = require('node:path');

const root = path.resolve(__dirname, '../..');

/**
 * Prepares the environment for the build folder `build` and answers the browser tests' support module.
 * PEXA_SERVER and PEXA_UI_DIST, when set, name another daemon and another front end.
 */
function browserBench(build) {
  process.env.NODE_PATH = path.join(root, 'tools/npm/node_modules');
  require('node:module').Module._initPaths();
  Object.assign(process.env, {
    PEXA_SERVER: process.env.PEXA_SERVER || path.join(build, 'bin/pexa-server'),
    PEXA_SIGN: path.join(build, 'bin/pexa-sign'),
    PEXA_DEMO_CATALOG: path.join(build, 'demo-catalog'),
    PEXA_UI_DIST: process.env.PEXA_UI_DIST || path.join(root, 'ui/dist'),
    PEXA_UI_ARTIFACTS: path.join(build, 'ui-artifacts'),
    PEXA_FAKES: path.join(root, 'tests/fakes'),
  });
  return require('../../ui/tests/e2e/support.cjs');
}

module.exports = { root, browserBench };
