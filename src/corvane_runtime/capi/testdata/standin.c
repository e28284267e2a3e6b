/* A stand-in engine library for the loader's failure paths: every export is a no-op. Built as
   libllama.so with all entry points (STANDIN_LLAMA), optionally without one (STANDIN_OMIT), as a
   libggml.so without its registry function (STANDIN_GGML_EMPTY) or with it (STANDIN_GGML), and
   with default records of another layout (STANDIN_CTX_BYTES, STANDIN_OLD_OFFSETS). */
#include <stdint.h>
#include <string.h>

#define EXPORT(name) \
  void name(void) {}

#ifdef STANDIN_CTX_BYTES
struct ctx_params { uint32_t w[STANDIN_CTX_BYTES / 4]; };
struct ctx_params llama_context_default_params(void) {
  struct ctx_params p;
  memset(&p, 0, sizeof p);
  p.w[0] = 512;
  p.w[1] = 2048;
  p.w[2] = 512;
  p.w[3] = 1;
#ifdef STANDIN_OLD_OFFSETS
  p.w[4] = 4; /* thread counts where the classic layout keeps them */
  p.w[5] = 4;
#else
  p.w[7] = 4;
  p.w[8] = 4;
#endif
  return p;
}
struct model_params { uint64_t w[10]; };
struct model_params llama_model_default_params(void) {
  struct model_params p;
  memset(&p, 0, sizeof p);
  return p;
}
struct batch { int32_t n; void *p[6]; };
static int32_t standin_tokens[1];
struct batch llama_batch_init(int32_t n, int32_t embd, int32_t seq) {
  struct batch b;
  (void)n; (void)embd; (void)seq;
  memset(&b, 0, sizeof b);
  b.p[0] = standin_tokens;
  return b;
}
#endif

#ifdef STANDIN_LLAMA
EXPORT(llama_backend_init)
#ifndef STANDIN_CTX_BYTES
EXPORT(llama_model_default_params)
#endif
EXPORT(llama_model_load_from_file)
EXPORT(llama_model_free)
EXPORT(llama_model_get_vocab)
#ifndef STANDIN_CTX_BYTES
EXPORT(llama_context_default_params)
#endif
EXPORT(llama_init_from_model)
EXPORT(llama_free)
EXPORT(llama_n_ctx)
EXPORT(llama_n_batch)
EXPORT(llama_get_memory)
EXPORT(llama_memory_seq_rm)
#ifndef STANDIN_OMIT_POS_MAX
EXPORT(llama_memory_seq_pos_max)
#endif
#ifndef STANDIN_CTX_BYTES
EXPORT(llama_batch_init)
#endif
EXPORT(llama_batch_free)
EXPORT(llama_decode)
EXPORT(llama_get_logits_ith)
EXPORT(llama_vocab_n_tokens)
EXPORT(llama_tokenize)
EXPORT(llama_token_to_piece)
EXPORT(llama_vocab_eos)
EXPORT(llama_vocab_is_eog)
EXPORT(llama_sampler_chain_default_params)
EXPORT(llama_sampler_chain_init)
EXPORT(llama_sampler_chain_add)
EXPORT(llama_sampler_free)
EXPORT(llama_sampler_init_greedy)
EXPORT(llama_sampler_init_temp)
EXPORT(llama_sampler_init_top_k)
EXPORT(llama_sampler_init_top_p)
EXPORT(llama_sampler_init_dist)
EXPORT(llama_sampler_sample)
EXPORT(llama_state_get_size)
EXPORT(llama_model_n_layer)
EXPORT(llama_model_n_embd)
EXPORT(llama_model_n_head)
EXPORT(llama_model_n_head_kv)
#endif

#ifdef STANDIN_GGML_EMPTY
EXPORT(ggml_backend_something_else)
#endif

#ifdef STANDIN_GGML
EXPORT(ggml_backend_load_all_from_path)
#endif
