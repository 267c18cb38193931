// A code assistant's tool loop through VESTIGAR with the official OpenAI SDK, whole and streamed:
// ask, run the tool call that comes back, send its result, until a text answer arrives. Prints
// who answered each round (the x-vestigar-answered-by header), then OK.
// Usage: node openai_sdk_tool_loop.mjs BASE_URL
// The test driver programs the fake models: a tool call until a tool result is in the messages.
import OpenAI from 'openai';
import { check, scriptArguments } from './script_support.mjs';

const [baseURL] = scriptArguments('openai_sdk_tool_loop.mjs', 'BASE_URL');

const client = new OpenAI({ apiKey: 'sk-e2e-key', baseURL, maxRetries: 0, timeout: 20000 });
const tools = [{
  type: 'function',
  function: {
    name: 'list_files',
    description: 'List the files of a folder',
    parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
  },
}];

// The SDK's own whole answer.
async function wholeRound(messages) {
  const { data, response } = await client.chat.completions
      .create({ model: 'e2e-model', messages, tools })
      .withResponse();
  return { message: data.choices[0].message, by: response.headers.get('x-vestigar-answered-by') };
}

// Deltas put together as assistants do: text appended, tool calls gathered by index.
async function streamedRound(messages) {
  const { data: stream, response } = await client.chat.completions
      .create({ model: 'e2e-model', messages, tools, stream: true })
      .withResponse();
  const message = { role: 'assistant', content: '', tool_calls: [] };
  for await (const chunk of stream) {
    for (const choice of chunk.choices) {
      message.content += choice.delta?.content ?? '';
      for (const call of choice.delta?.tool_calls ?? []) {
        const slot = message.tool_calls[call.index] ??=
            { id: '', type: 'function', function: { name: '', arguments: '' } };
        if (call.id) slot.id = call.id;
        if (call.function?.name) slot.function.name += call.function.name;
        if (call.function?.arguments) slot.function.arguments += call.function.arguments;
      }
    }
  }
  if (message.tool_calls.length === 0) delete message.tool_calls;
  return { message, by: response.headers.get('x-vestigar-answered-by') };
}

async function toolLoop(round, label) {
  const messages = [{ role: 'user', content: 'list the files in this folder' }];
  const answeredBy = [];
  for (let turn = 0; turn < 4; turn += 1) {
    const { message, by } = await round(messages);
    answeredBy.push(by);
    if (!message.tool_calls?.length) {
      check(message.content === 'Files: a.txt, b.txt', `${label} final text`, message);
      console.log(`${label} ${answeredBy.join(' ')}`);
      return;
    }
    messages.push({ role: 'assistant', content: message.content || null,
                    tool_calls: message.tool_calls });
    for (const call of message.tool_calls) {
      check(call.function.name === 'list_files', `${label} tool name`, call);
      check(JSON.parse(call.function.arguments).path === '.', `${label} tool arguments`, call);
      messages.push({ role: 'tool', tool_call_id: call.id, content: 'a.txt\nb.txt' });
    }
  }
  check(false, `${label} loop ended without a text answer`, answeredBy);
}

await toolLoop(wholeRound, 'whole');
await toolLoop(streamedRound, 'stream');
console.log('OK');
