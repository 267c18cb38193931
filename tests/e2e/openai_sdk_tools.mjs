// Runs the OpenAI Node SDK's two-turn tool loop through VESTIGAR, whole and streamed, a request
// shaped like a reasoning-model call, and a rate-limited call; checks what the SDK hands back and
// writes every request body the SDK sent (a JSON array, in order) to SENT_FILE so the test driver
// can compare them with what the upstream received.
// Usage: node openai_sdk_tools.mjs BASE_URL SENT_FILE
import { writeFileSync } from 'node:fs';
import OpenAI from 'openai';
import { check, recordingFetch, scriptArguments } from './script_support.mjs';

const [baseURL, sentFile] = scriptArguments('openai_sdk_tools.mjs', 'BASE_URL', 'SENT_FILE');

const sent = [];

// The SDK's default retry policy: how often it tries is part of what is checked.
const client = new OpenAI({
  apiKey: 'sk-e2e-key',
  baseURL,
  timeout: 20000,
  fetch: recordingFetch(sent),
  defaultHeaders: { 'OpenAI-Organization': 'org-e2e', 'x-session-affinity': 'session-7' },
});

const tools = [{
  type: 'function',
  function: {
    name: 'read_file',
    description: 'Reads a file of the workspace',
    parameters: {
      type: 'object',
      properties: { path: { type: 'string' } },
      required: ['path'],
      additionalProperties: false,
    },
    strict: true,
  },
}];

const readFile = (call) => {
  const { path } = JSON.parse(call.function.arguments);
  return `contents of ${path}`;
};

// Whole answers: the SDK's own assistant message (content null, tool_calls) goes back as it came.
{
  const messages = [
    { role: 'system', content: 'You are a code assistant.' },
    { role: 'user', content: 'Design the plugin architecture described in README.md' },
  ];
  const first = await client.chat.completions.create(
      { model: 'e2e-model', messages, tools, tool_choice: 'auto', parallel_tool_calls: false });
  const message = first.choices[0].message;
  check(first.choices[0].finish_reason === 'tool_calls', 'whole finish_reason', first.choices[0]);
  check(message.content === null, 'whole first content', message);
  check(message.tool_calls?.length === 1, 'whole tool_calls', message);
  messages.push(message);
  for (const call of message.tool_calls) {
    messages.push({ role: 'tool', tool_call_id: call.id, content: readFile(call) });
  }
  const second = await client.chat.completions.create({ model: 'e2e-model', messages, tools });
  check(second.choices[0].message.content === 'The README describes a plugin host.',
        'whole final content', second.choices[0].message);
}

// Streamed: the SDK's deltas are assembled into the assistant message as clients do.
{
  const messages = [{ role: 'user', content: 'Design the plugin architecture in README.md' }];
  const first = await client.chat.completions.create(
      { model: 'e2e-model', messages, tools, stream: true });
  const calls = [];
  let finish = null;
  for await (const chunk of first) {
    for (const choice of chunk.choices) {
      for (const delta of choice.delta?.tool_calls ?? []) {
        const call = calls[delta.index] ??= { id: '', type: 'function', function: { name: '', arguments: '' } };
        if (delta.id) call.id = delta.id;
        if (delta.function?.name) call.function.name += delta.function.name;
        if (delta.function?.arguments) call.function.arguments += delta.function.arguments;
      }
      if (choice.finish_reason) finish = choice.finish_reason;
    }
  }
  check(finish === 'tool_calls', 'streamed finish_reason', finish);
  check(calls.length === 1 && calls[0].function.name === 'read_file', 'streamed calls', calls);
  messages.push({ role: 'assistant', content: null, tool_calls: calls });
  for (const call of calls) {
    messages.push({ role: 'tool', tool_call_id: call.id, content: readFile(call) });
  }
  const second = await client.chat.completions.create(
      { model: 'e2e-model', messages, tools, stream: true });
  let text = '';
  for await (const chunk of second) {
    for (const choice of chunk.choices) text += choice.delta?.content ?? '';
  }
  check(text === 'The README describes a plugin host.', 'streamed final text', text);
}

// A reasoning-model call.
{
  const answer = await client.chat.completions.create({
    model: 'e2e-reasoner',
    messages: [
      { role: 'developer', content: 'Answer in one sentence.' },
      { role: 'user', content: 'Why is the plugin host isolated?' },
    ],
    max_completion_tokens: 256,
    reasoning_effort: 'low',
    response_format: { type: 'json_object' },
    seed: 7,
    user: 'e2e-user',
    metadata: { run: 'e2e' },
  });
  check(answer.choices[0].message.content === 'Hello from upstream', 'reasoning answer',
        answer.choices[0].message);
}

// A rate limit the upstream marks as not worth retrying: the SDK must see the upstream's signals.
{
  let failure = null;
  try {
    await client.chat.completions.create(
        { model: 'e2e-limited', messages: [{ role: 'user', content: 'hi' }] },
        { headers: { 'x-vestigar-bypass': 'true' } });
  } catch (error) {
    failure = error;
  }
  check(failure?.status === 429, 'limited status', failure?.status);
  check(failure.requestID === 'req-limited', 'limited request id', failure.requestID);
  check(failure.headers?.get('retry-after') === '20', 'limited retry-after',
        failure.headers?.get('retry-after'));
  check(failure.headers?.get('x-ratelimit-remaining-requests') === '0', 'limited remaining',
        failure.headers?.get('x-ratelimit-remaining-requests'));
}

writeFileSync(sentFile, JSON.stringify(sent));
console.log('OK');
