// Sends a whole and a streamed chat completion through VESTIGAR with the official OpenAI SDK and
// checks what the SDK hands back. Usage: node openai_sdk_check.mjs BASE_URL
// The test driver programs the fake upstream with the answers expected here.
import OpenAI from 'openai';
import { check, scriptArguments } from './script_support.mjs';

const [baseURL] = scriptArguments('openai_sdk_check.mjs', 'BASE_URL');

const client = new OpenAI({ apiKey: 'sk-e2e-key', baseURL, maxRetries: 0, timeout: 20000 });
const messages = [
  { role: 'system', content: 'You are terse.' },
  { role: 'user', content: 'Design a plugin architecture for the editor' },
];

// Whole answer, through the pipeline (the fake local model routes it remote).
const whole = await client.chat.completions.create({ model: 'e2e-model', messages });
check(whole.id === 'chatcmpl-e2e', 'whole id', whole.id);
check(whole.choices.length === 1, 'whole choices', whole.choices);
check(whole.choices[0].message.role === 'assistant', 'whole role', whole.choices[0].message);
check(whole.choices[0].message.content === 'Hello from upstream', 'whole content',
      whole.choices[0].message.content);
check(whole.usage?.prompt_tokens === 11 && whole.usage?.completion_tokens === 4,
      'whole usage', whole.usage);

// The same, skipping the pipeline.
const bypassed = await client.chat.completions.create(
    { model: 'e2e-model', messages }, { headers: { 'x-vestigar-bypass': 'true' } });
check(bypassed.choices[0].message.content === 'Hello from upstream', 'bypass content',
      bypassed.choices[0].message.content);

// Streamed answer.
const stream = await client.chat.completions.create({ model: 'e2e-model', messages, stream: true });
let text = '';
let usage = null;
let chunks = 0;
for await (const chunk of stream) {
  chunks += 1;
  for (const choice of chunk.choices) text += choice.delta?.content ?? '';
  if (chunk.usage) usage = chunk.usage;
}
check(text === 'Hello, streamed world', 'streamed text', text);
check(chunks === 4, 'streamed chunk count', chunks);
check(usage?.prompt_tokens === 9 && usage?.completion_tokens === 3, 'streamed usage', usage);

// An upstream error reaches the SDK as its API error with the upstream status.
let status = 0;
try {
  await client.chat.completions.create({ model: 'e2e-limited', messages },
                                       { headers: { 'x-vestigar-bypass': 'true' } });
} catch (error) {
  status = error.status;
}
check(status === 429, 'error status', status);

console.log('OK');
