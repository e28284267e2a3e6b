/* A stand-in engine library for the loader's failure paths: every export is a no-op. Built as
   libllama.so with all entry points (STANDIN_LLAMA), optionally without one (STANDIN_OMIT), or as a
   libggml.so without its registry function (STANDIN_GGML_EMPTY). */
#define EXPORT(name) \
  void name(void) {}

#ifdef STANDIN_LLAMA
EXPORT(llama_backend_init)
EXPORT(llama_model_default_params)
EXPORT(llama_model_load_from_file)
EXPORT(llama_model_free)
EXPORT(llama_model_get_vocab)
EXPORT(llama_context_default_params)
EXPORT(llama_init_from_model)
EXPORT(llama_free)
EXPORT(llama_n_ctx)
EXPORT(llama_n_batch)
EXPORT(llama_get_memory)
EXPORT(llama_memory_seq_rm)
#ifndef STANDIN_OMIT_POS_MAX
EXPORT(llama_memory_seq_pos_max)
#endif
EXPORT(llama_batch_init)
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
