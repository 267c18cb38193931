// Runs the Vercel AI SDK's two-step tool loop through VESTIGAR with both of its providers that
// speak chat completions (@ai-sdk/openai's chat model and @ai-sdk/openai-compatible), whole and
// streamed; checks what the SDK hands back and writes every request body it sent (a JSON array, in
// order) to SENT_FILE so the test driver can compare them with what the upstream received.
// Usage: node ai_sdk_tools.mjs BASE_URL SENT_FILE
import { writeFileSync } from 'node:fs';
import { createOpenAI } from '@ai-sdk/openai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { generateText, jsonSchema, stepCountIs, streamText, tool } from 'ai';
import { check, recordingFetch, scriptArguments } from './script_support.mjs';

const [baseURL, sentFile] = scriptArguments('ai_sdk_tools.mjs', 'BASE_URL', 'SENT_FILE');

const sent = [];

const models = [
  ['openai', createOpenAI({ apiKey: 'sk-e2e-key', baseURL, fetch: recordingFetch(sent) }).chat('e2e-model')],
  ['openai-compatible',
   createOpenAICompatible({ name: 'vestigar', apiKey: 'sk-e2e-key', baseURL, fetch: recordingFetch(sent) })(
       'e2e-model')],
];

const tools = {
  read_file: tool({
    description: 'Reads a file of the workspace',
    inputSchema: jsonSchema({
      type: 'object',
      properties: { path: { type: 'string' } },
      required: ['path'],
      additionalProperties: false,
    }),
    execute: async ({ path }) => `contents of ${path}`,
  }),
};

const request = {
  system: 'You are a code assistant.',
  prompt: 'Design the plugin architecture described in README.md',
  tools,
  stopWhen: stepCountIs(2),
  maxRetries: 0,
};

const final = 'The README describes a plugin host.';
for (const [name, model] of models) {
  const whole = await generateText({ model, ...request });
  check(whole.steps.length === 2, `${name} whole steps`, whole.steps.length);
  check(whole.steps[0].toolCalls.length === 1 &&
            whole.steps[0].toolCalls[0].input?.path === 'README.md',
        `${name} whole tool call`, whole.steps[0].toolCalls);
  check(whole.steps[0].toolResults[0]?.output === 'contents of README.md',
        `${name} whole tool result`, whole.steps[0].toolResults);
  check(whole.text === final, `${name} whole text`, whole.text);

  const streamed = streamText({ model, ...request, onError: ({ error }) => { throw error; } });
  let text = '';
  for await (const delta of streamed.textStream) text += delta;
  const steps = await streamed.steps;
  check(steps.length === 2, `${name} streamed steps`, steps.length);
  check(steps[0].toolCalls.length === 1 && steps[0].toolCalls[0].input?.path === 'README.md',
        `${name} streamed tool call`, steps[0].toolCalls);
  check(text === final, `${name} streamed text`, text);
}

writeFileSync(sentFile, JSON.stringify(sent));
console.log('OK');
