// A scheduling call through the official JavaScript driver against
// qdb-test-server: the map form solves nodes the query collected and names
// them back as maps; an error naming a task by a long multibyte text arrives
// as valid text, cut at a character and not inside one; a long write-back
// call is stopped by TERMINATE TRANSACTION from a second session.
// usage: node schedule_test.cjs URL USER PASSWORD
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  try {
    const session = driver.session();
    await session.run("CREATE (:Job {name: 'a', duration: 60}), (:Job {name: 'b', duration: 30}), " +
                      "(:Crew {name: 'c', start: 0, end: 120})");
    const solved = await session.run(
      'MATCH (j:Job) WITH collect(j) AS jobs MATCH (c:Crew) WITH jobs, collect(c) AS crews ' +
      'CALL gds.schedule.solve({tasks: jobs, resources: crews, randomSeed: 1, maxIterations: 20}) ' +
      'YIELD task, resource, start, end RETURN task.name AS task, resource.name AS crew, start, end ORDER BY start');
    const rows = solved.records.map((r) => `${r.get('task')}@${r.get('crew')}:${r.get('start')}-${r.get('end')}`);
    check('both jobs placed back to back', rows.length === 2 && rows.every((r) => r.includes('@c:')) &&
          solved.records[0].get('end') === solved.records[1].get('start'), rows.join());

    // The label is the first 60 characters of the map's debug text, which
    // are 21 before the name: the cut falls right after the 日.
    const name = 'ü'.repeat(38) + '日本';
    const message = await session.run(`CALL qdb.schedule.solve({tasks: [{name: '${name}'}]})`)
      .then(() => 'no error', (e) => e.message);
    const expected = `task Map({"name": String("${'ü'.repeat(38)}日…: duration is required`;
    check('the label is cut at a character', message.includes(expected), message);
    check('the message is whole text', !message.includes('\ufffd'), message);

    // A long write-back call stopped from a second session ends with the
    // statement's error, and nothing of it is written.
    await session.run('UNWIND range(1, 150) AS i CREATE (:Task {duration: 10 + i % 7})');
    await session.run('UNWIND range(1, 4) AS i CREATE (:Resource {start: 0, end: 100000})');
    await session.run("CALL gds.graph.project('work', ['Task', 'Resource'], '*', " +
                      "{nodeProperties: ['duration', 'start', 'end']})");
    const text = "CALL gds.schedule.write('work', {writeRelationshipType: 'PLACED', maxIterations: 100000000, " +
                 'randomSeed: 1})';
    const long = driver.session().run(text);
    let listed = [];
    for (let i = 0; i < 200 && listed.length === 0; i++) {
      await new Promise((r) => setTimeout(r, 20));
      listed = (await driver.session().run('SHOW TRANSACTIONS')).records.filter((r) => r.get('query') === text);
    }
    check('the long call is listed', listed.length === 1, listed.length);
    if (listed.length === 1) {
      await driver.session().run('TERMINATE TRANSACTION $id', { id: listed[0].get('queryId') });
    }
    const ended = await long.then(() => 'finished', (e) => e.code);
    check('the call ends with the statement error', ended === 'Quarvel.ClientError.Transaction.Terminated', ended);
    const placed = await session.run('MATCH ()-[p:PLACED]->() RETURN count(p) AS n');
    check('nothing is written', placed.records[0].get('n').toString() === '0', placed.records[0].get('n'));
    await session.close();
  } finally {
    await driver.close();
  }
}

run(main);
