"""The transformers models of the sweep (sweep_models.py): each built from a
small config with random weights (nothing is downloaded), with the inputs it
is compiled for. A maker returns the model, its positional inputs and its
keyword arguments."""

import torch
import transformers as T

T.logging.set_verbosity_error()

V = 100  # the vocabulary of every text model
TOK = dict(pad_token_id=0, bos_token_id=1, eos_token_id=2)
ENC = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64)
LLM = dict(vocab_size=V, max_position_embeddings=32, num_key_value_heads=2, head_dim=8, **ENC, **TOK)
NC = {"use_cache": False}
AUD = dict(conv_dim=(8, 8), conv_stride=(5, 2), conv_kernel=(10, 3), num_conv_pos_embeddings=8,
           num_conv_pos_embedding_groups=2)


def ids(n=8):
    return torch.randint(3, V, (1, n))


def px(side=32):
    return lambda: (torch.randn(1, 3, side, side),)


def au(samples=400):
    return lambda: (torch.randn(1, samples),)


def text(cls, cfgcls, kw=None, **cfg):
    return lambda: (cls(cfgcls(**cfg)), (ids(),), dict(kw or {}))


def img(cls, cfgcls, size=32, **cfg):
    return lambda: (cls(cfgcls(**cfg)), (torch.randn(1, 3, size, size),), {})


def auto(model_type, kw=None, inp=None, **cfg):
    """AutoModel of a config made for the model type."""
    def make():
        model = T.AutoModel.from_config(T.AutoConfig.for_model(model_type, **cfg))
        return model, (inp() if inp else (ids(),)), dict(kw or {})
    return make


def encoder_of(cls, cfgcls, **cfg):
    return lambda: (cls(cfgcls(**cfg)).get_encoder(), (ids(),), {})


SEQ2SEQ = dict(vocab_size=V, d_model=32, encoder_layers=2, decoder_layers=2, encoder_attention_heads=4,
               decoder_attention_heads=4, encoder_ffn_dim=64, decoder_ffn_dim=64, max_position_embeddings=32)

MODELS = {
    "roberta": text(T.RobertaModel, T.RobertaConfig, vocab_size=V, max_position_embeddings=40, **ENC, **TOK),
    "xlm-roberta": text(T.XLMRobertaModel, T.XLMRobertaConfig, vocab_size=V, max_position_embeddings=40, **ENC,
        **TOK),
    "albert": text(T.AlbertModel, T.AlbertConfig, vocab_size=V, embedding_size=16, max_position_embeddings=32,
        **ENC),
    "electra": text(T.ElectraModel, T.ElectraConfig, vocab_size=V, embedding_size=16, max_position_embeddings=32,
        **ENC),
    "deberta-v2": text(T.DebertaV2Model, T.DebertaV2Config, vocab_size=V, max_position_embeddings=32, **ENC),
    "deberta": text(T.DebertaModel, T.DebertaConfig, vocab_size=V, max_position_embeddings=32, **ENC),
    "mpnet": text(T.MPNetModel, T.MPNetConfig, vocab_size=V, max_position_embeddings=40, **ENC),
    "mobilebert": text(T.MobileBertModel, T.MobileBertConfig, vocab_size=V, hidden_size=32, embedding_size=16,
        intermediate_size=64, num_hidden_layers=2, num_attention_heads=4, intra_bottleneck_size=16,
        true_hidden_size=16, max_position_embeddings=32),
    "camembert": text(T.CamembertModel, T.CamembertConfig, vocab_size=V, max_position_embeddings=40, **ENC, **TOK),
    "funnel": text(T.FunnelBaseModel, T.FunnelConfig, vocab_size=V, d_model=32, n_head=4, d_head=8, d_inner=64,
        block_sizes=[1, 1]),
    "squeezebert": text(T.SqueezeBertModel, T.SqueezeBertConfig, vocab_size=V, max_position_embeddings=32,
        embedding_size=32, **ENC),
    "canine": text(T.CanineModel, T.CanineConfig, **ENC),
    "opt": text(T.OPTModel, T.OPTConfig, kw=NC, vocab_size=V, hidden_size=32, num_hidden_layers=2,
        ffn_dim=64, num_attention_heads=4, max_position_embeddings=32, word_embed_proj_dim=32, **TOK),
    "bloom": text(T.BloomModel, T.BloomConfig, kw=NC, vocab_size=V, hidden_size=32, n_layer=2,
        n_head=4),
    "gpt-neox": text(T.GPTNeoXModel, T.GPTNeoXConfig, kw=NC, vocab_size=V,
        max_position_embeddings=32, **ENC, **TOK),
    "gptj": text(T.GPTJModel, T.GPTJConfig, kw=NC, vocab_size=V, n_positions=32, n_embd=32,
        n_layer=2, n_head=4, rotary_dim=4, **TOK),
    "gpt-neo": text(T.GPTNeoModel, T.GPTNeoConfig, kw=NC, vocab_size=V, max_position_embeddings=32,
        hidden_size=32, num_layers=2, num_heads=4, attention_types=[[["global", "local"], 1]], window_size=4, **TOK),
    "codegen": text(T.CodeGenModel, T.CodeGenConfig, kw=NC, vocab_size=V, n_positions=32, n_ctx=32,
        n_embd=32, n_layer=2, n_head=4, rotary_dim=4, **TOK),
    "mistral": text(T.MistralModel, T.MistralConfig, kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "mixtral": text(T.MixtralModel, T.MixtralConfig, kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, num_local_experts=4, num_experts_per_tok=2, **ENC, **TOK),
    "qwen2": text(T.Qwen2Model, T.Qwen2Config, kw=NC, vocab_size=V, max_position_embeddings=32,
        num_key_value_heads=2, **ENC, **TOK),
    "qwen3": text(T.Qwen3Model, T.Qwen3Config, kw=NC, vocab_size=V, max_position_embeddings=32,
        num_key_value_heads=2, head_dim=8, **ENC, **TOK),
    "phi": text(T.PhiModel, T.PhiConfig, kw=NC, vocab_size=V, max_position_embeddings=32, **ENC,
        **TOK),
    "phi3": text(T.Phi3Model, T.Phi3Config, kw=NC, vocab_size=V, max_position_embeddings=32,
        num_key_value_heads=2, **ENC, **TOK),
    "gemma": text(T.GemmaModel, T.GemmaConfig, kw=NC, vocab_size=V, max_position_embeddings=32,
        num_key_value_heads=2, head_dim=8, **ENC, **TOK),
    "gemma2": text(T.Gemma2Model, T.Gemma2Config, kw=NC, vocab_size=V, max_position_embeddings=32,
        num_key_value_heads=2, head_dim=8, **ENC, **TOK),
    "falcon": text(T.FalconModel, T.FalconConfig, kw=NC, vocab_size=V, hidden_size=32,
        num_hidden_layers=2, num_attention_heads=4, **TOK),
    "stablelm": text(T.StableLmModel, T.StableLmConfig, kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "olmo": text(T.OlmoModel, T.OlmoConfig, kw=NC, vocab_size=V, max_position_embeddings=32, **ENC,
        **TOK),
    "granite": text(T.GraniteModel, T.GraniteConfig, kw=NC, vocab_size=V,
        max_position_embeddings=32, **ENC, **TOK),
    "starcoder2": text(T.Starcoder2Model, T.Starcoder2Config, kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "bart-encoder": encoder_of(T.BartModel, T.BartConfig, **SEQ2SEQ, **TOK),
    "bart": (lambda: (T.BartModel(T.BartConfig(**SEQ2SEQ, **TOK)), (ids(), ), {"decoder_input_ids": ids(4),
        "use_cache": False})),
    "t5": (lambda: (T.T5Model(T.T5Config(vocab_size=V, d_model=32, d_kv=8, d_ff=64, num_layers=2, num_heads=4,
        decoder_start_token_id=0)), (ids(), ), {"decoder_input_ids": ids(4), "use_cache": False})),
    "marian-encoder": encoder_of(T.MarianModel, T.MarianConfig, **SEQ2SEQ, decoder_start_token_id=0, **TOK),
    "clip-text": text(T.CLIPTextModel, T.CLIPTextConfig, vocab_size=V, max_position_embeddings=32, **ENC),
    "clip-vision": img(T.CLIPVisionModel, T.CLIPVisionConfig, size=32, image_size=32, patch_size=8, **ENC),
    "siglip-vision": img(T.SiglipVisionModel, T.SiglipVisionConfig, size=32, image_size=32, patch_size=8, **ENC),
    "deit": img(T.DeiTModel, T.DeiTConfig, size=32, image_size=32, patch_size=8, **ENC),
    "beit": img(T.BeitModel, T.BeitConfig, size=32, image_size=32, patch_size=8, **ENC),
    "dinov2": img(T.Dinov2Model, T.Dinov2Config, size=32, image_size=32, patch_size=8, **ENC),
    "swin": img(T.SwinModel, T.SwinConfig, size=32, image_size=32, patch_size=2, embed_dim=16, depths=[1, 1],
        num_heads=[2, 2], window_size=4),
    "convnext": img(T.ConvNextModel, T.ConvNextConfig, size=32, hidden_sizes=[8, 16], depths=[1, 1], num_stages=2),
    "convnextv2": img(T.ConvNextV2Model, T.ConvNextV2Config, size=32, hidden_sizes=[8, 16], depths=[1, 1],
        num_stages=2),
    "mobilenet-v2": img(T.MobileNetV2Model, T.MobileNetV2Config, size=32, depth_multiplier=0.35),
    "mobilevit": img(T.MobileViTModel, T.MobileViTConfig, size=64, image_size=64),
    "segformer": img(T.SegformerModel, T.SegformerConfig, size=32, num_encoder_blocks=2, depths=[1, 1], sr_ratios=[2,
        1], hidden_sizes=[8, 16], num_attention_heads=[1, 2], patch_sizes=[7, 3], strides=[4, 2], mlp_ratios=[2, 2]),
    "poolformer": img(T.PoolFormerModel, T.PoolFormerConfig, size=32, hidden_sizes=[8, 16], depths=[1, 1],
        num_encoder_blocks=2, patch_sizes=[7, 3], strides=[4, 2], padding=[2, 1]),
    "efficientnet": img(T.EfficientNetModel, T.EfficientNetConfig, size=64, image_size=64, width_coefficient=1.0,
        depth_coefficient=1.0, hidden_dim=1280),
    "regnet": img(T.RegNetModel, T.RegNetConfig, size=32, embedding_size=8, hidden_sizes=[8, 16], depths=[1, 1],
        groups_width=8),
    "levit": img(T.LevitModel, T.LevitConfig, size=64, image_size=64),
    "yolos": img(T.YolosModel, T.YolosConfig, size=32, image_size=[32, 32], patch_size=8, num_detection_tokens=4,
        **ENC),
    "wav2vec2": auto("wav2vec2", None, inp=au(), vocab_size=V, **ENC, **AUD),
    "hubert": auto("hubert", None, inp=au(), vocab_size=V, **ENC, **AUD),
    "whisper": (lambda: (T.WhisperModel(T.WhisperConfig(vocab_size=V, num_mel_bins=8, d_model=32, encoder_layers=2,
        encoder_attention_heads=4, encoder_ffn_dim=64, decoder_layers=1, decoder_attention_heads=4,
        decoder_ffn_dim=64, max_source_positions=8, max_target_positions=8, decoder_start_token_id=1, **TOK)),
        (torch.randn(1, 8, 16), ), {"decoder_input_ids": ids(4), "use_cache": False})),
    "vit-mae": img(T.ViTMAEModel, T.ViTMAEConfig, size=32, image_size=32, patch_size=8, mask_ratio=0.0, **ENC),
    "bert-mlm": text(T.BertForMaskedLM, T.BertConfig, vocab_size=V, max_position_embeddings=32, **ENC),
    "bert-seqcls": text(T.BertForSequenceClassification, T.BertConfig, vocab_size=V, max_position_embeddings=32,
        **ENC),
    "gpt2-lmhead": text(T.GPT2LMHeadModel, T.GPT2Config, kw=NC, vocab_size=V, n_positions=32,
        n_embd=32, n_layer=2, n_head=4, **TOK),
    "llama-causal": text(T.LlamaForCausalLM, T.LlamaConfig, kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "cohere": auto("cohere", NC, **LLM),
    "olmo2": auto("olmo2", NC, **LLM),
    "glm": auto("glm", NC, **LLM, partial_rotary_factor=0.5),
    "helium": auto("helium", NC, **LLM),
    "nemotron": auto("nemotron", NC, **LLM, partial_rotary_factor=0.5),
    "gemma3_text": auto("gemma3_text", NC, **LLM),
    "smollm3": auto("smollm3", NC, **LLM),
    "qwen2_moe": auto("qwen2_moe", NC, **LLM, num_experts=4, num_experts_per_tok=2, moe_intermediate_size=32,
        shared_expert_intermediate_size=32),
    "persimmon": auto("persimmon", NC, vocab_size=V, max_position_embeddings=32, **ENC, **TOK),
    "gpt_bigcode": auto("gpt_bigcode", NC, vocab_size=V, n_positions=32, n_embd=32, n_layer=2, n_head=4, **TOK),
    "mpt": auto("mpt", NC, vocab_size=V, d_model=32, n_layers=2, n_heads=4, max_seq_len=32),
    "mamba": auto("mamba", NC, vocab_size=V, hidden_size=32, state_size=4, num_hidden_layers=2, expand=2,
        conv_kernel=4),
    "xlnet": auto("xlnet", NC, vocab_size=V, d_model=32, n_layer=2, n_head=4, d_inner=64),
    "layoutlm": auto("layoutlm", None, vocab_size=V, max_position_embeddings=32, **ENC),
    "roformer": auto("roformer", None, vocab_size=V, max_position_embeddings=32, embedding_size=32, **ENC),
    "convbert": auto("convbert", None, vocab_size=V, max_position_embeddings=32, embedding_size=32, **ENC),
    "ernie": auto("ernie", None, vocab_size=V, max_position_embeddings=32, **ENC),
    "rembert": auto("rembert", None, vocab_size=V, max_position_embeddings=32, input_embedding_size=16,
        output_embedding_size=16, **ENC),
    "megatron-bert": auto("megatron-bert", None, vocab_size=V, max_position_embeddings=32, **ENC),
    "data2vec-text": auto("data2vec-text", None, vocab_size=V, max_position_embeddings=40, **ENC, **TOK),
    "longformer": auto("longformer", None, vocab_size=V, max_position_embeddings=40, attention_window=4, **ENC,
        **TOK),
    "big_bird": auto("big_bird", None, vocab_size=V, max_position_embeddings=32, attention_type="original_full",
        **ENC),
    "xlm": auto("xlm", None, vocab_size=V, emb_dim=32, n_layers=2, n_heads=4, max_position_embeddings=32),
    "flaubert": auto("flaubert", None, vocab_size=V, emb_dim=32, n_layers=2, n_heads=4, max_position_embeddings=32),
    "ctrl": auto("ctrl", NC, vocab_size=V, n_positions=32, n_embd=32, n_layer=2, n_head=4, dff=64),
    "esm": auto("esm", None, vocab_size=V, max_position_embeddings=40, **ENC, pad_token_id=0, mask_token_id=1),
    "mt5-encoder": text(T.MT5EncoderModel, T.MT5Config, vocab_size=V, d_model=32, d_kv=8, d_ff=64, num_layers=2,
        num_heads=4),
    "pegasus-encoder": encoder_of(T.PegasusModel, T.PegasusConfig, **SEQ2SEQ, **TOK),
    "m2m100-encoder": encoder_of(T.M2M100Model, T.M2M100Config, **SEQ2SEQ, **TOK),
    "dpt": auto("dpt", None, inp=px(32), image_size=32, patch_size=8, **ENC, neck_hidden_sizes=[8, 8, 8, 8],
        fusion_hidden_size=8, backbone_out_indices=[0, 1, 0, 1]),
    "swinv2": auto("swinv2", None, inp=px(32), image_size=32, patch_size=2, embed_dim=16, depths=[1, 1],
        num_heads=[2, 2], window_size=4),
    "pvt": auto("pvt", None, inp=px(32), image_size=32, num_encoder_blocks=2, depths=[1, 1],
        sequence_reduction_ratios=[2, 1], hidden_sizes=[8, 16], patch_sizes=[4, 2], strides=[4, 2],
        num_attention_heads=[1, 2], mlp_ratios=[2, 2]),
    "pvt_v2": auto("pvt_v2", None, inp=px(32), num_encoder_blocks=2, depths=[1, 1], sr_ratios=[2, 1],
        hidden_sizes=[8, 16], patch_sizes=[7, 3], strides=[4, 2], num_attention_heads=[1, 2], mlp_ratios=[2, 2]),
    "mobilevitv2": auto("mobilevitv2", None, inp=px(64), image_size=64, width_multiplier=0.5),
    "focalnet": auto("focalnet", None, inp=px(32), embed_dim=16, depths=[1, 1], hidden_sizes=[16, 32],
        focal_levels=[2, 2], focal_windows=[3, 3]),
    "swiftformer": auto("swiftformer", None, inp=px(64), depths=[1, 1, 1, 1], embed_dims=[8, 16, 24, 32]),
    "glpn": auto("glpn", None, inp=px(32), num_encoder_blocks=2, depths=[1, 1], sr_ratios=[2, 1], hidden_sizes=[8,
        16], patch_sizes=[7, 3], strides=[4, 2], num_attention_heads=[1, 2], mlp_ratios=[2, 2],
        decoder_hidden_size=8),
    "dinov2_with_registers": auto("dinov2_with_registers", None, inp=px(32), image_size=32, patch_size=8,
        num_register_tokens=2, **ENC),
    "vitdet": auto("vitdet", None, inp=px(32), image_size=32, pretrain_image_size=32, patch_size=8, **ENC),
    "wavlm": auto("wavlm", None, inp=au(), vocab_size=V, **ENC, **AUD),
    "sew": auto("sew", None, inp=au(), vocab_size=V, **ENC, **AUD, squeeze_factor=1),
    "unispeech": auto("unispeech", None, inp=au(), vocab_size=V, **ENC, **AUD),
    "data2vec-audio": auto("data2vec-audio", None, inp=au(), vocab_size=V, **ENC, **AUD),
    "ast": auto("audio-spectrogram-transformer", None, inp=(lambda:(torch.randn(1, 32, 16), )), max_length=32,
        num_mel_bins=16, patch_size=8, frequency_stride=8, time_stride=8, **ENC),
}


# Families users bring beside the bare encoders and decoders above: whole
# encoder-decoders (with decoder inputs), a decoder alone over encoder states,
# vision-language pairs, DETR-style detectors, task heads, and models called
# with an attention mask and token types as tokenizers give them.


def mask(n=8, pad=2):
    """An attention mask over n tokens whose last `pad` are padding."""
    return torch.tensor([[1] * (n - pad) + [0] * pad])


def types(n=8):
    return torch.tensor([[0] * (n // 2) + [1] * (n - n // 2)])


def seq2seq(cls, cfgcls, **cfg):
    """A whole encoder-decoder with its decoder inputs and a padded source."""
    return lambda: (cls(cfgcls(**cfg)), (ids(), mask()), {"decoder_input_ids": ids(4), "use_cache": False})


def with_inputs(cls, cfgcls, inputs, kw=None, **cfg):
    return lambda: (cls(cfgcls(**cfg)), inputs(), dict(kw or {}))


def multiple_choice(cls, cfgcls, **cfg):
    return lambda: (cls(cfgcls(**cfg)), (torch.randint(3, V, (1, 2, 8)),), {})


def _whisper_decoder():
    config = T.WhisperConfig(vocab_size=V, num_mel_bins=8, d_model=32, encoder_layers=1, encoder_attention_heads=4,
                             encoder_ffn_dim=64, decoder_layers=2, decoder_attention_heads=4, decoder_ffn_dim=64,
                             max_source_positions=8, max_target_positions=8, decoder_start_token_id=1, **TOK)
    decoder = T.WhisperModel(config).get_decoder()
    return decoder, (ids(4),), {"encoder_hidden_states": torch.randn(1, 8, 32), "use_cache": False}


def _resnet_backbone():
    return T.ResNetConfig(num_channels=3, embedding_size=8, hidden_sizes=[8, 16, 16, 16], depths=[1, 1, 1, 1],
                          layer_type="basic", out_features=["stage2", "stage3", "stage4"])


DETR = dict(use_timm_backbone=False, use_pretrained_backbone=False, d_model=32, encoder_layers=1, decoder_layers=1,
            encoder_attention_heads=4, decoder_attention_heads=4, encoder_ffn_dim=64, decoder_ffn_dim=64,
            num_queries=4)
CLIP_TEXT = dict(vocab_size=V, max_position_embeddings=32, **ENC)
CLIP_VISION = dict(image_size=32, patch_size=8, **ENC)
BERT = dict(vocab_size=V, max_position_embeddings=32, **ENC)

MODELS.update({
    "t5-generation": seq2seq(T.T5ForConditionalGeneration, T.T5Config, vocab_size=V, d_model=32, d_kv=8, d_ff=64,
        num_layers=2, num_heads=4, decoder_start_token_id=0),
    "mt5": seq2seq(T.MT5Model, T.MT5Config, vocab_size=V, d_model=32, d_kv=8, d_ff=64, num_layers=2, num_heads=4,
        decoder_start_token_id=0),
    "umt5": seq2seq(T.UMT5Model, T.UMT5Config, vocab_size=V, d_model=32, d_kv=8, d_ff=64, num_layers=2,
        num_heads=4, decoder_start_token_id=0),
    "bart-generation": seq2seq(T.BartForConditionalGeneration, T.BartConfig, **SEQ2SEQ, **TOK),
    "mbart": seq2seq(T.MBartModel, T.MBartConfig, **SEQ2SEQ, **TOK),
    "marian": seq2seq(T.MarianMTModel, T.MarianConfig, **SEQ2SEQ, decoder_start_token_id=0, **TOK),
    "pegasus": seq2seq(T.PegasusModel, T.PegasusConfig, **SEQ2SEQ, **TOK),
    "m2m100": seq2seq(T.M2M100Model, T.M2M100Config, **SEQ2SEQ, **TOK),
    "blenderbot-small": seq2seq(T.BlenderbotSmallModel, T.BlenderbotSmallConfig, **SEQ2SEQ, **TOK),
    "plbart": seq2seq(T.PLBartModel, T.PLBartConfig, **SEQ2SEQ, **TOK),
    "whisper-decoder": _whisper_decoder,
    "whisper-generation": (lambda: (T.WhisperForConditionalGeneration(T.WhisperConfig(vocab_size=V, num_mel_bins=8,
        d_model=32, encoder_layers=1, encoder_attention_heads=4, encoder_ffn_dim=64, decoder_layers=1,
        decoder_attention_heads=4, decoder_ffn_dim=64, max_source_positions=8, max_target_positions=8,
        decoder_start_token_id=1, **TOK)), (torch.randn(1, 8, 16),), {"decoder_input_ids": ids(4),
        "use_cache": False})),
    "clip": with_inputs(T.CLIPModel, T.CLIPConfig, lambda: (ids(), torch.randn(1, 3, 32, 32)),
        text_config=CLIP_TEXT, vision_config=CLIP_VISION, projection_dim=16),
    "siglip": with_inputs(T.SiglipModel, T.SiglipConfig, lambda: (ids(), torch.randn(1, 3, 32, 32)),
        text_config=CLIP_TEXT, vision_config=CLIP_VISION),
    "vilt": with_inputs(T.ViltModel, T.ViltConfig, lambda: (ids(), mask(pad=0), types(), torch.randn(1, 3, 32, 32)),
        vocab_size=V, max_position_embeddings=32, image_size=32, patch_size=8, max_image_length=-1, **ENC),
    "blip-vision": img(T.BlipVisionModel, T.BlipVisionConfig, size=32, image_size=32, patch_size=8, **ENC),
    "detr": with_inputs(T.DetrModel, T.DetrConfig, lambda: (torch.randn(1, 3, 64, 64),),
        backbone_config=_resnet_backbone(), **DETR),
    "detr-detection": with_inputs(T.DetrForObjectDetection, T.DetrConfig, lambda: (torch.randn(1, 3, 64, 64),),
        backbone_config=_resnet_backbone(), **DETR),
    "conditional-detr": with_inputs(T.ConditionalDetrModel, T.ConditionalDetrConfig,
        lambda: (torch.randn(1, 3, 64, 64),), backbone_config=_resnet_backbone(), **DETR),
    "table-transformer": with_inputs(T.TableTransformerModel, T.TableTransformerConfig,
        lambda: (torch.randn(1, 3, 64, 64),), backbone_config=_resnet_backbone(), **DETR),
    "bert-masked": with_inputs(T.BertModel, T.BertConfig, lambda: (ids(), mask(), types()), **BERT),
    "bert-masked-kwargs": (lambda: (T.BertModel(T.BertConfig(**BERT)), (ids(),),
        {"attention_mask": mask(), "token_type_ids": types()})),
    "bert-token-cls": with_inputs(T.BertForTokenClassification, T.BertConfig, lambda: (ids(), mask()), **BERT),
    "bert-qa": with_inputs(T.BertForQuestionAnswering, T.BertConfig, lambda: (ids(), mask(), types()), **BERT),
    "bert-multiple-choice": multiple_choice(T.BertForMultipleChoice, T.BertConfig, **BERT),
    "roberta-qa": with_inputs(T.RobertaForQuestionAnswering, T.RobertaConfig, lambda: (ids(), mask()), vocab_size=V,
        max_position_embeddings=40, **ENC, **TOK),
    "distilbert-token-cls": with_inputs(T.DistilBertForTokenClassification, T.DistilBertConfig,
        lambda: (ids(), mask()), vocab_size=V, dim=32, n_layers=2, n_heads=4, hidden_dim=64,
        max_position_embeddings=32),
    "deberta-v2-token-cls": with_inputs(T.DebertaV2ForTokenClassification, T.DebertaV2Config,
        lambda: (ids(), mask()), vocab_size=V, max_position_embeddings=32, **ENC),
    "electra-multiple-choice": multiple_choice(T.ElectraForMultipleChoice, T.ElectraConfig, vocab_size=V,
        embedding_size=16, max_position_embeddings=32, **ENC),
    "albert-qa": with_inputs(T.AlbertForQuestionAnswering, T.AlbertConfig, lambda: (ids(), mask(), types()),
        vocab_size=V, embedding_size=16, max_position_embeddings=32, **ENC),
    "xlm-roberta-seqcls": with_inputs(T.XLMRobertaForSequenceClassification, T.XLMRobertaConfig,
        lambda: (ids(), mask()), vocab_size=V, max_position_embeddings=40, **ENC, **TOK),
    "gpt2-seqcls": with_inputs(T.GPT2ForSequenceClassification, T.GPT2Config, lambda: (ids(),), kw=NC,
        vocab_size=V, n_positions=32, n_embd=32, n_layer=2, n_head=4, **TOK),
    "llama-seqcls": with_inputs(T.LlamaForSequenceClassification, T.LlamaConfig, lambda: (ids(),), kw=NC,
        vocab_size=V, max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    # It classifies at the end-of-sequence token, which the ids must hold.
    "bart-seqcls": with_inputs(T.BartForSequenceClassification, T.BartConfig,
        lambda: (torch.cat([ids(7), torch.tensor([[TOK["eos_token_id"]]])], 1),), kw=NC,
        **SEQ2SEQ, **TOK),
    "gpt2-masked": with_inputs(T.GPT2Model, T.GPT2Config, lambda: (ids(),), kw=dict(NC, attention_mask=mask()),
        vocab_size=V, n_positions=32, n_embd=32, n_layer=2, n_head=4, **TOK),
    "llama-masked": with_inputs(T.LlamaModel, T.LlamaConfig, lambda: (ids(), mask()), kw=NC,
        vocab_size=V, max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "mistral-masked": with_inputs(T.MistralModel, T.MistralConfig, lambda: (ids(), mask()), kw=NC,
        vocab_size=V, max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "vit-cls": img(T.ViTForImageClassification, T.ViTConfig, size=32, image_size=32, patch_size=8, **ENC),
    "wav2vec2-ctc": (lambda: (T.Wav2Vec2ForCTC(T.Wav2Vec2Config(vocab_size=V, **ENC, **AUD)), au()(), {})),
    "segformer-semantic": img(T.SegformerForSemanticSegmentation, T.SegformerConfig, size=32, num_encoder_blocks=2,
        depths=[1, 1], sr_ratios=[2, 1], hidden_sizes=[8, 16], num_attention_heads=[1, 2], patch_sizes=[7, 3],
        strides=[4, 2], mlp_ratios=[2, 2], decoder_hidden_size=16),
})

MOE = dict(num_experts=4, num_experts_per_tok=2, moe_intermediate_size=32)
MODELS.update({
    "led": seq2seq(T.LEDModel, T.LEDConfig, vocab_size=V, d_model=32, encoder_layers=1, decoder_layers=1,
        encoder_attention_heads=4, decoder_attention_heads=4, encoder_ffn_dim=64, decoder_ffn_dim=64,
        max_encoder_position_embeddings=32, max_decoder_position_embeddings=32, attention_window=4, **TOK),
    "bigbird-pegasus": seq2seq(T.BigBirdPegasusModel, T.BigBirdPegasusConfig, **SEQ2SEQ,
        attention_type="original_full", **TOK),
    "prophetnet": seq2seq(T.ProphetNetModel, T.ProphetNetConfig, vocab_size=V, hidden_size=32, num_encoder_layers=1,
        num_decoder_layers=1, num_encoder_attention_heads=4, num_decoder_attention_heads=4, encoder_ffn_dim=64,
        decoder_ffn_dim=64, max_position_embeddings=32, ngram=2, num_buckets=8, relative_max_distance=16, **TOK),
    "fsmt": (lambda: (T.FSMTModel(T.FSMTConfig(langs=["en", "de"], src_vocab_size=V, tgt_vocab_size=V, d_model=32,
        encoder_layers=1, decoder_layers=1, encoder_attention_heads=4, decoder_attention_heads=4, encoder_ffn_dim=64,
        decoder_ffn_dim=64, max_position_embeddings=32, **TOK)), (ids(), mask()),
        {"decoder_input_ids": ids(4), "use_cache": False})),
    "longt5": seq2seq(T.LongT5Model, T.LongT5Config, vocab_size=V, d_model=32, d_kv=8, d_ff=64, num_layers=1,
        num_heads=4, local_radius=2, global_block_size=4, decoder_start_token_id=0),
    "switch-transformers": seq2seq(T.SwitchTransformersModel, T.SwitchTransformersConfig, vocab_size=V, d_model=32,
        d_kv=8, d_ff=64, num_layers=2, num_sparse_encoder_layers=1, num_decoder_layers=2,
        num_sparse_decoder_layers=1, num_heads=4, num_experts=4, expert_capacity=4, decoder_start_token_id=0),
    "speech2text": (lambda: (T.Speech2TextModel(T.Speech2TextConfig(vocab_size=V, d_model=32, encoder_layers=1,
        decoder_layers=1, encoder_attention_heads=4, decoder_attention_heads=4, encoder_ffn_dim=64,
        decoder_ffn_dim=64, max_source_positions=32, max_target_positions=32, input_feat_per_channel=8,
        num_conv_layers=2, conv_channels=16, **TOK)), (torch.randn(1, 16, 8),),
        {"decoder_input_ids": ids(4), "use_cache": False})),
    "xglm": auto("xglm", NC, vocab_size=V, d_model=32, num_layers=2, attention_heads=4, ffn_dim=64,
        max_position_embeddings=32, **TOK),
    "modernbert": auto("modernbert", None, vocab_size=V, hidden_size=32, intermediate_size=64,
        num_hidden_layers=2, num_attention_heads=4, max_position_embeddings=32, local_attention=4,
        global_attn_every_n_layers=2, pad_token_id=0, bos_token_id=1, eos_token_id=2, cls_token_id=1, sep_token_id=2),
    "modernbert-masked": (lambda: (T.ModernBertModel(T.ModernBertConfig(vocab_size=V, hidden_size=32,
        intermediate_size=64, num_hidden_layers=2, num_attention_heads=4, max_position_embeddings=32,
        local_attention=4, global_attn_every_n_layers=2, pad_token_id=0, bos_token_id=1, eos_token_id=2,
        cls_token_id=1, sep_token_id=2)), (ids(), mask()), {})),
    "qwen3_moe": auto("qwen3_moe", NC, **LLM, **MOE),
    "olmoe": auto("olmoe", NC, **LLM, num_experts=4, num_experts_per_tok=2),
    "granitemoe": auto("granitemoe", NC, **LLM, num_local_experts=4, num_experts_per_tok=2),
    "deepseek_v3": auto("deepseek_v3", NC, vocab_size=V, hidden_size=32, intermediate_size=64,
        moe_intermediate_size=16, num_hidden_layers=2, first_k_dense_replace=1, num_attention_heads=4,
        num_key_value_heads=4, n_routed_experts=4, num_experts_per_tok=2, n_group=1, topk_group=1, kv_lora_rank=16,
        q_lora_rank=16, qk_rope_head_dim=4, qk_nope_head_dim=4, v_head_dim=8, max_position_embeddings=32, **TOK),
    "gpt_oss": auto("gpt_oss", NC, vocab_size=V, hidden_size=32, intermediate_size=32, num_hidden_layers=2,
        num_attention_heads=4, num_key_value_heads=2, head_dim=8, num_local_experts=4, num_experts_per_tok=2,
        max_position_embeddings=32, sliding_window=4, layer_types=["sliding_attention", "full_attention"], **TOK),
    "mamba2": auto("mamba2", NC, vocab_size=V, hidden_size=32, state_size=8, num_hidden_layers=2, expand=2,
        conv_kernel=4, num_heads=8, head_dim=8, n_groups=1, chunk_size=4),
    "falcon_mamba": auto("falcon_mamba", NC, vocab_size=V, hidden_size=32, state_size=4, num_hidden_layers=2,
        expand=2, conv_kernel=4),
    "recurrent_gemma": auto("recurrent_gemma", NC, vocab_size=V, hidden_size=32, intermediate_size=64,
        num_hidden_layers=3, num_attention_heads=4, num_key_value_heads=1, lru_width=32, attention_window_size=4,
        **TOK),
    "qwen2-masked": with_inputs(T.Qwen2Model, T.Qwen2Config, lambda: (ids(), mask()), kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "gemma-causal": with_inputs(T.GemmaForCausalLM, T.GemmaConfig, lambda: (ids(), mask()), kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, head_dim=8, **ENC, **TOK),
    "phi3-masked": with_inputs(T.Phi3Model, T.Phi3Config, lambda: (ids(), mask()), kw=NC, vocab_size=V,
        max_position_embeddings=32, num_key_value_heads=2, **ENC, **TOK),
    "rt-detr": with_inputs(T.RTDetrModel, T.RTDetrConfig, lambda: (torch.randn(1, 3, 64, 64),),
        backbone_config=T.RTDetrResNetConfig(embedding_size=8, hidden_sizes=[8, 16, 16, 16], depths=[1, 1, 1, 1],
        layer_type="basic", out_features=["stage2", "stage3", "stage4"]), encoder_in_channels=[16, 16, 16],
        decoder_in_channels=[32, 32, 32], d_model=32, encoder_hidden_dim=32, encoder_ffn_dim=64, decoder_ffn_dim=64, decoder_layers=1,
        num_queries=4, num_denoising=0, anchor_image_size=[64, 64], use_pretrained_backbone=False),
    "deformable-detr": with_inputs(T.DeformableDetrModel, T.DeformableDetrConfig,
        lambda: (torch.randn(1, 3, 64, 64),), backbone_config=_resnet_backbone(), num_feature_levels=3,
        **DETR),
    "owlvit": with_inputs(T.OwlViTModel, T.OwlViTConfig, lambda: (ids(), torch.randn(1, 3, 32, 32)),
        text_config=CLIP_TEXT, vision_config=CLIP_VISION, projection_dim=16),
    "groupvit": with_inputs(T.GroupViTModel, T.GroupViTConfig, lambda: (ids(), torch.randn(1, 3, 32, 32)),
        text_config=CLIP_TEXT, vision_config=dict(image_size=32, patch_size=8, hidden_size=32, intermediate_size=64,
        depths=[1, 1], num_group_tokens=[4, 0], num_output_groups=[4, 2], num_attention_heads=4),
        projection_dim=16, projection_intermediate_dim=32),
    "chinese-clip": with_inputs(T.ChineseCLIPModel, T.ChineseCLIPConfig, lambda: (ids(), torch.randn(1, 3, 32, 32)),
        text_config=dict(vocab_size=V, max_position_embeddings=32, **ENC), vision_config=CLIP_VISION,
        projection_dim=16),
    "layoutlmv3": (lambda: (T.LayoutLMv3Model(T.LayoutLMv3Config(vocab_size=V, max_position_embeddings=40,
        input_size=32, patch_size=8, max_2d_position_embeddings=64, coordinate_size=6, shape_size=4,
        rel_pos_bins=8, max_rel_pos=16, rel_2d_pos_bins=8, max_rel_2d_pos=32, **ENC, **TOK)),
        (ids(), torch.randint(0, 60, (1, 8, 4)).sort(-1).values), {"pixel_values": torch.randn(1, 3, 32, 32)})),
    "visual-bert": (lambda: (T.VisualBertModel(T.VisualBertConfig(vocab_size=V, max_position_embeddings=32,
        visual_embedding_dim=16, **ENC)), (ids(),), {"visual_embeds": torch.randn(1, 4, 16)})),
    "data2vec-vision": img(T.Data2VecVisionModel, T.Data2VecVisionConfig, size=32, image_size=32, patch_size=8,
        **ENC),
    "mobilenet-v1": img(T.MobileNetV1Model, T.MobileNetV1Config, size=32, depth_multiplier=0.25),
    "videomae": (lambda: (T.VideoMAEModel(T.VideoMAEConfig(image_size=32, patch_size=8, num_frames=4, tubelet_size=2,
        **ENC)), (torch.randn(1, 4, 3, 32, 32),), {})),
    "timesformer": (lambda: (T.TimesformerModel(T.TimesformerConfig(image_size=32, patch_size=8, num_frames=2,
        **ENC)), (torch.randn(1, 2, 3, 32, 32),), {})),
    "depth-anything": img(T.DepthAnythingForDepthEstimation, T.DepthAnythingConfig, size=28,
        backbone_config=T.Dinov2Config(image_size=28, patch_size=14, hidden_size=32, num_hidden_layers=4,
        num_attention_heads=4, intermediate_size=64, out_features=["stage1", "stage2", "stage3", "stage4"],
        reshape_hidden_states=False), neck_hidden_sizes=[8, 8, 8, 8], fusion_hidden_size=8, head_hidden_size=8,
        reassemble_hidden_size=32, patch_size=14, use_pretrained_backbone=False),
    "upernet": img(T.UperNetForSemanticSegmentation, T.UperNetConfig, size=64,
        backbone_config=T.ConvNextConfig(hidden_sizes=[8, 16, 16, 16], depths=[1, 1, 1, 1],
        out_features=["stage1", "stage2", "stage3", "stage4"]), hidden_size=16, auxiliary_in_channels=16,
        use_pretrained_backbone=False),
    "fnet": auto("fnet", None, vocab_size=V, hidden_size=32, num_hidden_layers=2, intermediate_size=64,
        max_position_embeddings=32),
    "perceiver": (lambda: (T.PerceiverModel(T.PerceiverConfig(num_latents=4, d_latents=16, d_model=16,
        num_blocks=1, num_self_attends_per_block=1, num_self_attention_heads=2, num_cross_attention_heads=1)),
        (torch.randn(1, 8, 16),), {})),
})
