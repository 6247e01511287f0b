// A scheduling call through the official JavaScript driver against
// qdb-test-server: the map form solves nodes the query collected and names
// them back as maps; an error naming a task by a long multibyte text arrives
// as valid text, cut at a character and not inside one.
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

    const name = 'ü'.repeat(59) + '日本';
    const message = await session.run(`CALL qdb.schedule.solve({tasks: [{name: '${name}'}]})`)
      .then(() => 'no error', (e) => e.message);
    const expected = `task {name: '${'ü'.repeat(59)}日…: duration is required`;
    check('the label is cut at a character', message.includes(expected), message);
    check('the message is whole text', !message.includes('\ufffd'), message);
    await session.close();
  } finally {
    await driver.close();
  }
}

run(main);
