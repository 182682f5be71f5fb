// What a real `tessel` daemon run by a script needs around it: a free
// loopback port, its listener settings in its working folder's database,
// and the environment of its runtime (the production runtime finds the fake
// NAS through the getcfg stand-in and runs the NAS tool stand-ins from its
// working folder; the development one is told the NAS's address).
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

// A loopback port that nothing listens on right now.
export function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => res(port)); });
  });
}

// Writes HTTP and HTTPS listeners on free loopback ports into the settings
// of the database in cwd; returns the settings.
export async function writeListenerSettings(cwd) {
  const settings = {
    enableHttp: true, httpPort: await freePort(), httpLocalhostOnly: true,
    enableHttps: true, httpsPort: await freePort(), httpsLocalhostOnly: true,
  };
  const quoted = JSON.stringify(settings).replaceAll("'", "''");
  execFileSync('sqlite3', [join(cwd, 'tessel.db'),
    'CREATE TABLE IF NOT EXISTS `configs` (`key` text,`val` text,PRIMARY KEY (`key`));' +
    `INSERT OR REPLACE INTO configs (key, val) VALUES ('settings', '${quoted}');`]);
  return settings;
}

// The daemon's environment for `runtime` ("production" or "development")
// with the fake NAS on nasPort; lays the production runtime's stand-ins.
export function daemonEnvironment({ runtime, sysroot, cwd, doublesDir, nasPort, extra = {} }) {
  const env = { ...process.env, ...extra, TESSEL_SYSROOT: sysroot };
  delete env.NAS_URL;
  delete env.NAS_PASSWORD;
  if (runtime === 'production') {
    copyFileSync(join(doublesDir, 'bin', 'util'), join(cwd, 'util'));
    chmodSync(join(cwd, 'util'), 0o755);
    writeFileSync(join(sysroot, 'etc', 'config', 'getcfg.conf'), `System|Web Access Port|${nasPort}\n`);
  } else {
    env.NAS_URL = `http://127.0.0.1:${nasPort}`;
    env.NAS_PASSWORD = 'admin';
  }
  return env;
}
