"""Real models from transformers, built from small configs with random weights
(nothing is downloaded), with the inputs they are compiled for. The
real-model tests and the main road share them.

    model, args, kwargs = real_model("bert")
"""

import torch
import transformers

transformers.logging.set_verbosity_error()

VOCAB = 100
# Token ids inside the small vocabulary (the configs' defaults lie outside it).
TOKENS = {"pad_token_id": 0, "bos_token_id": 1, "eos_token_id": 2}


def _encoder(**sizes):
    return dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64, **sizes)


def _ids():
    return torch.randint(0, VOCAB, (1, 8))


def _bert():
    config = transformers.BertConfig(vocab_size=VOCAB, max_position_embeddings=32, **_encoder())
    return transformers.BertModel(config), (_ids(),), {}


def _distilbert():
    config = transformers.DistilBertConfig(
        vocab_size=VOCAB, dim=32, n_layers=2, n_heads=4, hidden_dim=64, max_position_embeddings=32
    )
    return transformers.DistilBertModel(config), (_ids(),), {}


def _gpt2():
    config = transformers.GPT2Config(vocab_size=VOCAB, n_positions=32, n_embd=32, n_layer=2, n_head=4, **TOKENS)
    return transformers.GPT2Model(config), (_ids(),), {"use_cache": False}


def _llama(use_cache):
    config = transformers.LlamaConfig(
        vocab_size=VOCAB, max_position_embeddings=32, num_key_value_heads=2, **_encoder(), **TOKENS
    )
    return transformers.LlamaModel(config), (_ids(),), {"use_cache": use_cache}


def _t5_encoder():
    config = transformers.T5Config(vocab_size=VOCAB, d_model=32, d_kv=8, d_ff=64, num_layers=2, num_heads=4)
    return transformers.T5EncoderModel(config), (_ids(),), {}


def _vit():
    config = transformers.ViTConfig(image_size=16, patch_size=8, num_channels=3, **_encoder())
    return transformers.ViTModel(config), (torch.randn(1, 3, 16, 16),), {}


def _resnet():
    config = transformers.ResNetConfig(
        num_channels=3, embedding_size=8, hidden_sizes=[8, 16], depths=[1, 1], layer_type="basic"
    )
    return transformers.ResNetModel(config), (torch.randn(1, 3, 32, 32),), {}


def _whisper_encoder():
    config = transformers.WhisperConfig(
        vocab_size=VOCAB, num_mel_bins=8, d_model=32, encoder_layers=2, encoder_attention_heads=4,
        encoder_ffn_dim=64, decoder_layers=1, decoder_attention_heads=4, decoder_ffn_dim=64,
        max_source_positions=8, max_target_positions=8, decoder_start_token_id=1, **TOKENS,
    )
    # The encoder reads 2 * max_source_positions frames of num_mel_bins.
    return transformers.WhisperModel(config).get_encoder(), (torch.randn(1, 8, 16),), {}


def _bloom():
    # Its MLP's GeLU is an autograd.Function without setup_context.
    config = transformers.BloomConfig(vocab_size=VOCAB, hidden_size=32, n_layer=2, n_head=4, **TOKENS)
    return transformers.BloomModel(config), (_ids(),), {"use_cache": False}


def _wav2vec2():
    # Layer drop draws a random number per layer that eval mode never reads.
    config = transformers.Wav2Vec2Config(
        vocab_size=VOCAB, **_encoder(), conv_dim=(8, 8), conv_stride=(5, 2), conv_kernel=(10, 3),
        num_conv_pos_embeddings=8, num_conv_pos_embedding_groups=2,
    )
    return transformers.Wav2Vec2Model(config), (torch.randn(1, 400),), {}


def _mixtral():
    # A mixture of experts: routing by top-k, experts in grouped form by default.
    config = transformers.MixtralConfig(
        vocab_size=VOCAB, max_position_embeddings=32, num_key_value_heads=2, num_local_experts=4,
        num_experts_per_tok=2, **_encoder(), **TOKENS,
    )
    return transformers.MixtralModel(config), (_ids(),), {"use_cache": False}


def _longformer():
    # It reads whether any token attends globally (`.item()`) and chunks its sequence into overlapping
    # windows (`as_strided`).
    config = transformers.LongformerConfig(
        vocab_size=VOCAB, max_position_embeddings=40, attention_window=4, **_encoder(), **TOKENS
    )
    return transformers.LongformerModel(config), (_ids(),), {}


REAL_MODELS = {
    "bert": _bert,
    "distilbert": _distilbert,
    "gpt2": _gpt2,
    "llama": lambda: _llama(use_cache=False),
    "llama-cache": lambda: _llama(use_cache=True),
    "t5-encoder": _t5_encoder,
    "vit": _vit,
    "resnet": _resnet,
    "whisper-encoder": _whisper_encoder,
    "bloom": _bloom,
    "wav2vec2": _wav2vec2,
    "mixtral": _mixtral,
    "longformer": _longformer,
}


def real_model(name):
    """The model (seeded, in eval mode), its positional inputs and keyword arguments."""
    torch.manual_seed(0)
    model, args, kwargs = REAL_MODELS[name]()
    return model.eval(), args, kwargs
