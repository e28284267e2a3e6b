// Drives the gateway with the stock OpenAI client: list models, a plain completion, a streamed
// one, and a streamed run that fails. Prints one JSON line with what the client saw.
const { OpenAI } = require('openai');

(async () => {
  const client = new OpenAI({
    baseURL: `http://127.0.0.1:${process.argv[2]}/v1`,
    apiKey: 'any-key',
    maxRetries: 0,
  });
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  const messages = [{ role: 'user', content: 'q' }];
  const plain = await client.chat.completions.create({ model: ids[0], messages, max_tokens: 9000 });
  let streamed = '';
  let finish = null;
  const stream = await client.chat.completions.create({ model: ids[0], messages, stream: true });
  for await (const chunk of stream) {
    streamed += chunk.choices[0]?.delta?.content ?? '';
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  let failure = null;
  try {
    const failing = await client.chat.completions.create({ model: ids[0], messages, stream: true });
    for await (const chunk of failing) void chunk;
  } catch (e) {
    failure = String(e.message);
  }
  console.log(JSON.stringify({
    ids,
    plain: plain.choices[0].message.content,
    plain_finish: plain.choices[0].finish_reason,
    usage: plain.usage,
    streamed,
    finish,
    failure,
  }));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
