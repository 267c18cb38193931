// What every e2e script shares: its arguments, a failing check, and a fetch that records bodies.

// The command-line arguments after the script's path; exits with status 2 and the usage line
// when fewer than `names` were given.
export function scriptArguments(script, ...names) {
  const values = process.argv.slice(2);
  if (values.length < names.length || values.slice(0, names.length).some((value) => !value)) {
    console.error(`usage: node ${script} ${names.join(' ')}`);
    process.exit(2);
  }
  return values;
}

// Ends the script with status 1 when the condition does not hold, showing what came back.
export function check(condition, what, got) {
  if (!condition) {
    console.error(`FAIL: ${what}: ${JSON.stringify(got)}`);
    process.exit(1);
  }
}

// A fetch that keeps every request body it sends (parsed) in `sent`, in order.
export function recordingFetch(sent) {
  return (url, init) => {
    sent.push(JSON.parse(init.body));
    return fetch(url, init);
  };
}
