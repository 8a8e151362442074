"""Published speech checkpoints (config.json, safetensors, tokenizer.json) to transcribe's GGUF
model files: one module per model family, run by scripts/get-model."""
