// The official JavaScript driver against the server under test.
// usage: node driver_test.cjs PORT EXPECTED_PROTOCOL (5.4 or 4.4)
// Prints one line per failed check and "N passed, M failed" at the end;
// exits 1 when any check failed.
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [port, expectedProtocol] = process.argv.slice(2);
const url = `bolt://127.0.0.1:${port}`;
const bolt5 = expectedProtocol.startsWith('5');
const str = (v) => (v === null || v === undefined ? String(v) : v.toString());
const int = (v, n) => neo4j.isInt(v) && v.toString() === String(n);

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic('alice', 'secret-1'), { connectionTimeout: 5000 });
  try {
    const info = await driver.getServerInfo();
    check('protocol version', String(info.protocolVersion) === expectedProtocol, info.protocolVersion);
    check('agent', info.agent === 'QDB/2.1.5', info.agent);

    const session = driver.session();
    // Every value kind the server returns.
    const res = await session.run('RETURN kinds');
    const r = res.records[0];
    check('null', r.get('null') === null);
    check('bool', r.get('bool') === true);
    check('int beyond 2^53', int(r.get('int'), '-9007199254740993'), str(r.get('int')));
    check('float', r.get('float') === 1.5);
    check('string', r.get('string') === 'h\u00e9llo');
    const bytes = r.get('bytes');
    check('bytes', bytes instanceof Int8Array && Array.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length)).join() === '1,2,255', bytes);
    const list = r.get('list');
    check('list', list.length === 2 && int(list[0], 1) && list[1] === 'two');
    check('map', int(r.get('map').k, 1));

    const node = r.get('node');
    check('node', neo4j.isNode(node) && int(node.identity, 1) && node.labels.join() === 'Person' && node.properties.name === 'Ada', node);
    check('node element id', node.elementId === '1', node.elementId);
    const rel = r.get('relationship');
    check('relationship', neo4j.isRelationship(rel) && int(rel.identity, 7) && int(rel.start, 1) && int(rel.end, 2) &&
          rel.type === 'KNOWS' && int(rel.properties.since, 2020), rel);
    check('relationship element ids', rel.elementId === '7' && rel.startNodeElementId === '1' && rel.endNodeElementId === '2',
          `${rel.elementId} ${rel.startNodeElementId} ${rel.endNodeElementId}`);
    const path = r.get('path');
    check('path as a list', Array.isArray(path) && path.length === 3 && neo4j.isNode(path[0]) && neo4j.isRelationship(path[1]));

    const p2 = r.get('point2d');
    check('point 2d', neo4j.isPoint(p2) && int(p2.srid, 4326) && p2.x === 1.5 && p2.y === 2.5 && p2.z === undefined, str(p2));
    const p3 = r.get('point3d');
    check('point 3d', neo4j.isPoint(p3) && int(p3.srid, 9157) && p3.z === 3, str(p3));
    const spatial = r.get('spatial');
    check('spatial envelope', spatial.$qdbType === 'spatial' && spatial.domain === 'geometry' && spatial.layout === 'XY' &&
          int(spatial.srid, 7203), JSON.stringify(spatial));

    const dt = r.get('datetime');
    check('datetime', neo4j.isDateTime(dt) && str(dt) === '2024-01-01T00:00:00.000000123+01:00', str(dt));
    const zoned = r.get('zoned');
    check('zoned datetime', neo4j.isDateTime(zoned) && zoned.timeZoneId === 'Europe/Berlin' && int(zoned.hour, 0) &&
          int(zoned.day, 1), str(zoned));
    check('date', neo4j.isDate(r.get('date')) && str(r.get('date')) === '2024-01-01', str(r.get('date')));
    check('local time', neo4j.isLocalTime(r.get('localtime')) && str(r.get('localtime')) === '01:00:00.000000123', str(r.get('localtime')));
    check('time', neo4j.isTime(r.get('time')) && str(r.get('time')) === '01:00:00-02:00', str(r.get('time')));
    check('local datetime', neo4j.isLocalDateTime(r.get('localdatetime')) &&
          str(r.get('localdatetime')) === '2024-01-01T00:00:00.000000005', str(r.get('localdatetime')));
    const dur = r.get('duration');
    check('duration', neo4j.isDuration(dur) && int(dur.months, 14) && int(dur.days, 3) && int(dur.seconds, 7200) &&
          int(dur.nanoseconds, 5), str(dur));
    check('decimal as text', r.get('decimal') === '12345678901234567890.12', r.get('decimal'));
    const table = r.get('table');
    check('table envelope', table.$qdbType === 'table' && table.type === 'Orders' && int(table.version, 1), JSON.stringify(table));

    // Parameters the driver sends come back as they went.
    const params = {
      pNull: null,
      pBool: false,
      pInt: neo4j.int('9007199254740993'),
      pFloat: -0.25,
      pString: 'x\u2603',
      pBytes: new Int8Array([0, -1, 127]),
      pList: [neo4j.int(1), 'a', [true]],
      pMap: { a: neo4j.int(1), b: { c: 'd' } },
      pPoint: new neo4j.types.Point(neo4j.int(4326), 12.5, -3.25),
      pPoint3: new neo4j.types.Point(neo4j.int(4979), 1, 2, 3),
      pDate: new neo4j.types.Date(2024, 2, 29),
      pLocalTime: new neo4j.types.LocalTime(23, 59, 58, 999),
      pTime: new neo4j.types.Time(10, 30, 0, 0, 19800),
      pLocalDateTime: new neo4j.types.LocalDateTime(1999, 12, 31, 23, 59, 59, 1),
      pDateTime: new neo4j.types.DateTime(2024, 1, 1, 0, 0, 0, 0, 3600),
      pZoned: new neo4j.types.DateTime(2024, 7, 1, 12, 0, 0, 0, undefined, 'America/New_York'),
      pDuration: new neo4j.types.Duration(1, 2, 3, 4),
    };
    const names = Object.keys(params);
    const echo = (await session.run('RETURN ' + names.map((n) => '$' + n).join(', '), params)).records[0];
    for (const n of names) {
      const sent = params[n];
      const got = echo.get(n);
      let same;
      if (sent === null || typeof sent !== 'object' || neo4j.isInt(sent)) {
        same = neo4j.isInt(sent) ? neo4j.isInt(got) && got.equals(sent) : got === sent;
      } else if (neo4j.isDate(sent) || neo4j.isLocalTime(sent) || neo4j.isTime(sent) || neo4j.isLocalDateTime(sent) ||
                 neo4j.isDateTime(sent) || neo4j.isDuration(sent)) {
        // Temporal values the driver built hold plain numbers, those it read
        // hold Integers: their text shows every field.
        // A zoned value read back also knows its offset.
        const text = (v) => str(v).replace(/[+-]\d\d:\d\d\[/, '[');
        same = Object.getPrototypeOf(got) === Object.getPrototypeOf(sent) && text(got) === text(sent);
      } else if (sent instanceof Int8Array) {
        same = got instanceof Int8Array && Array.from(got).join() === Array.from(sent).join();
      } else {
        same = JSON.stringify(got, (k, v) => (neo4j.isInt(v) ? v.toString() : v)) ===
               JSON.stringify(sent, (k, v) => (neo4j.isInt(v) ? v.toString() : v)) && str(got) === str(sent);
      }
      check(`echo ${n}`, same, `${str(got)} vs ${str(sent)}`);
    }
    if (echo.get('pZoned') && neo4j.isDateTime(echo.get('pZoned'))) {
      check('zone id kept', echo.get('pZoned').timeZoneId === 'America/New_York');
    }

    // Paging with a small fetch size.
    const many = await driver.session({ fetchSize: 7 }).run('RETURN rows 50');
    check('paged rows', many.records.length === 50 && int(many.records[49].get('n'), 49), many.records.length);
    check('summary database', many.summary.database.name === 'neo4j', JSON.stringify(many.summary.database));

    // A failing statement, then the session goes on.
    try {
      await session.run('FAIL');
      check('statement failure', false, 'no error');
    } catch (e) {
      check('statement failure', e.code === 'Neo.ClientError.Statement.SyntaxError', e.code);
    }
    const again = await session.run('RETURN 1');
    check('after failure', int(again.records[0].get('1'), 1));
    await session.close();
  } catch (e) {
    check('driver session', false, e.stack || e);
  } finally {
    await driver.close();
  }

  // Refused credentials.
  const wrong = neo4j.driver(url, neo4j.auth.basic('alice', 'wrong'), { connectionTimeout: 5000 });
  try {
    await wrong.verifyConnectivity();
    check('refused credentials', false, 'accepted');
  } catch (e) {
    check('refused credentials', e.code === 'Neo.ClientError.Security.Unauthorized', e.code);
  } finally {
    await wrong.close();
  }
}

run(main);
