"""The wide sets of the sweep (sweep_models.py --wide): every model type of the
installed transformers that transformers_models.py lacks, each its base model
from its default config shrunk to small sizes; the text models of that table
called as users call them (an attention mask with padding, token types,
positions, a batch of two, an odd length, tuples instead of a ModelOutput);
every torchvision model torchvision lists (detection, segmentation, video and
optical flow in eval mode included); and a sample of timm's families (one
small member of each, features_only models beside).

A wide maker runs its model once before tracing: a model that does not run on
the inputs made for it (a multimodal model wanting image tokens, a config the
shrinking broke) is "not built", counted apart from the models tried.
"""

import inspect
import re

import torch


class NotBuilt(Exception):
    """The model or its inputs could not be made (not a failure of the road)."""


# Small sizes for the config attributes of these names (ints only).
_SMALL = {
    "vocab_size": 100, "hidden_size": 32, "d_model": 32, "n_embd": 32, "dim": 32, "embed_dim": 32, "emb_dim": 32,
    "num_hidden_layers": 2, "num_layers": 2, "n_layer": 2, "n_layers": 2, "encoder_layers": 1, "decoder_layers": 1,
    "num_encoder_layers": 1, "num_decoder_layers": 1, "depth": 2,
    "num_attention_heads": 4, "n_head": 4, "n_heads": 4, "num_heads": 4, "encoder_attention_heads": 4,
    "decoder_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8, "d_kv": 8, "kv_channels": 8,
    "intermediate_size": 64, "ffn_dim": 64, "encoder_ffn_dim": 64, "decoder_ffn_dim": 64, "d_ff": 64,
    "n_inner": 64, "dim_feedforward": 64, "mlp_dim": 64, "hidden_dim": 64,
    "moe_intermediate_size": 32, "shared_expert_intermediate_size": 32, "num_experts": 4, "num_local_experts": 4,
    "n_routed_experts": 4, "num_experts_per_tok": 2,
    "max_position_embeddings": 64, "n_positions": 64, "max_seq_len": 64, "image_size": 32, "patch_size": 8,
    "qk_rope_head_dim": 4, "qk_nope_head_dim": 4, "v_head_dim": 8, "kv_lora_rank": 16, "q_lora_rank": 16,
    "rotary_dim": 4, "linear_key_head_dim": 8, "linear_value_head_dim": 8, "linear_num_key_heads": 2,
    "linear_num_value_heads": 4, "num_queries": 4, "projection_dim": 16, "text_embed_dim": 32, "vision_embed_dim": 32,
    "pad_token_id": 0, "bos_token_id": 1, "eos_token_id": 2, "decoder_start_token_id": 1,
}
# Lists of per-stage sizes: depths become ones, widths eight channels per head (or 16 per stage).
_DEPTHS = {"depths", "depth", "num_layers", "blocks", "layers"}
_WIDTHS = {"hidden_sizes", "embed_dim", "embed_dims", "dims", "channels", "hidden_dims"}
_HEADS = {"num_heads", "num_attention_heads", "heads"}


def _shrink(config, seen=None):
    seen = set() if seen is None else seen
    if id(config) in seen:
        return
    seen.add(id(config))
    layers = getattr(config, "num_hidden_layers", None)
    values = dict(vars(config))
    heads = next((values[k] for k in _HEADS if isinstance(values.get(k), list)), None)
    for key, value in values.items():
        if key.startswith("_"):
            continue
        if hasattr(value, "to_dict") and hasattr(value, "model_type"):
            _shrink(value, seen)
        elif isinstance(value, bool):
            continue
        elif isinstance(value, int) and key in _SMALL and value > _SMALL[key]:
            setattr(config, key, _SMALL[key])
        elif isinstance(value, int) and key in ("pad_token_id", "bos_token_id", "eos_token_id"):
            setattr(config, key, _SMALL[key])
        elif isinstance(value, list) and value and all(isinstance(v, int) and not isinstance(v, bool) for v in value):
            if key in _DEPTHS:
                setattr(config, key, [1] * len(value))
            elif key in _WIDTHS:
                if heads and len(heads) == len(value):
                    setattr(config, key, [8 * h for h in heads])
                else:
                    setattr(config, key, [16 * (i + 1) for i in range(len(value))])
            elif key == "eos_token_id":
                setattr(config, key, 2)
    # Latent attention expands its keys to every head.
    if isinstance(getattr(config, "kv_lora_rank", None), int) and isinstance(getattr(config, "num_key_value_heads", None), int):
        config.num_key_value_heads = config.num_attention_heads
    # Per-layer lists follow the layer count.
    small = getattr(config, "num_hidden_layers", None)
    if isinstance(layers, int) and isinstance(small, int) and small < layers:
        for key, value in vars(config).items():
            if isinstance(value, list) and len(value) == layers:
                setattr(config, key, value[:small])
    if getattr(config, "is_encoder_decoder", False):
        config.use_cache = False


def _image_side(config):
    for holder in (config, getattr(config, "vision_config", None)):
        side = getattr(holder, "image_size", None)
        if isinstance(side, int):
            return side
        if isinstance(side, (list, tuple)) and side:
            return side[0]
    return 32


def _inputs_for(model, config, batch=1, length=8):
    """Positional inputs and keyword arguments for the model's main input."""
    parameters = inspect.signature(model.forward).parameters
    name = getattr(model, "main_input_name", "input_ids")
    if name == "input_ids":
        vocab = getattr(config, "vocab_size", None) or getattr(getattr(config, "text_config", None), "vocab_size", 100)
        args = (torch.randint(3, min(vocab, 100), (batch, length)),)
    elif name == "pixel_values":
        channels = getattr(config, "num_channels", 3) or 3
        side = _image_side(config)
        args = (torch.randn(batch, channels, side, side),)
    elif name == "input_values":
        args = (torch.randn(batch, 400),)
    elif name == "input_features":
        bins = getattr(config, "num_mel_bins", None) or getattr(config, "feature_size", 80)
        args = (torch.randn(batch, bins, 16),)
    else:
        raise NotBuilt(f"main input {name}")
    kwargs = {}
    if name == "input_ids" and "pixel_values" in parameters and hasattr(config, "vision_config"):
        side = _image_side(config)
        kwargs["pixel_values"] = torch.randn(batch, 3, side, side)
    if "use_cache" in parameters:
        kwargs["use_cache"] = False
    if getattr(config, "is_encoder_decoder", False) and "decoder_input_ids" in parameters:
        kwargs["decoder_input_ids"] = torch.randint(3, 100, (batch, 4))
    return args, kwargs


def _built(make):
    """The maker, whose model must run eagerly on its inputs."""

    def checked():
        try:
            model, args, kwargs = make()
            with torch.no_grad():
                model.eval()(*args, **kwargs)
        except NotBuilt:
            raise
        except Exception as error:
            raise NotBuilt(f"{type(error).__name__}: {(str(error).strip().splitlines() or [''])[0]}") from error
        return model, args, kwargs

    return checked


def _auto_model(model_type):
    def make():
        import transformers as T

        config = T.AutoConfig.for_model(model_type)
        _shrink(config)
        model = T.AutoModel.from_config(config)
        return (model, *_inputs_for(model, config))

    return make


def transformers_wide(known):
    """name -> maker of every model type with a base model that `known` (the table's names) lacks."""
    from transformers.models.auto.modeling_auto import MODEL_MAPPING_NAMES

    covered = {k.replace("-", "_").split("@")[0] for k in known}
    out = {}
    for model_type in MODEL_MAPPING_NAMES:
        plain = model_type.replace("-", "_")
        if plain in covered or any(c.startswith(plain + "_") or c == plain for c in covered):
            continue
        out[f"auto.{model_type}"] = _built(_auto_model(model_type))
    return out


# How users call a text model beside the bare ids: (suffix, batch, length, what it is given).
# What a model does not take is left out, but the attention mask, which each call gives.
_CALLS = [
    ("batch2-odd", 2, 7, {"attention_mask", "token_type_ids", "return_dict"}),
    ("positions", 1, 5, {"attention_mask", "position_ids"}),
]


def _called(make, batch, length, given):
    def made():
        model, args, kwargs = make()
        if not args or not isinstance(args[0], torch.Tensor) or args[0].dtype != torch.int64 or args[0].dim() != 2:
            raise NotBuilt("not a text model")
        parameters = inspect.signature(model.forward).parameters
        if "attention_mask" not in parameters:
            raise NotBuilt("no attention_mask")
        if "position_ids" in given and "position_ids" not in parameters:
            raise NotBuilt("no position_ids")
        taken = {g for g in given if g in parameters}
        ids = torch.randint(3, 100, (batch, length))
        kwargs = dict(kwargs)
        if "attention_mask" in taken:
            mask = torch.ones(batch, length, dtype=torch.int64)
            mask[-1, length - 2:] = 0
            kwargs["attention_mask"] = mask
        if "token_type_ids" in taken:
            kwargs["token_type_ids"] = (torch.arange(length) >= length // 2).long().expand(batch, length).clone()
        if "position_ids" in taken:
            kwargs["position_ids"] = torch.arange(length).expand(batch, length).clone()
        if "return_dict" in taken:
            kwargs["return_dict"] = False
        return model, (ids,), kwargs

    return made


def transformers_calls(table):
    out = {}
    for name, make in table.items():
        for suffix, batch, length, given in _CALLS:
            out[f"{name}@{suffix}"] = _built(_called(make, batch, length, given))
    return out


# torchvision models too large to build on this machine for a sweep, and the quantized ones (fbgemm kernels).
_TV_SKIP = re.compile(r"^(vit_h_14|vit_l_\d+|regnet_y_128gf|regnet_y_32gf|regnet_x_32gf|regnet_y_16gf|"
                      r"regnet_x_16gf|vgg1[69](_bn)?|convnext_large|swin_v2_b|swin_b|efficientnet_b[5-7]|"
                      r"efficientnet_v2_l|wide_resnet101_2|resnext101_64x4d)$")
_TV_FIXED = re.compile(r"^(vit_|maxvit)")


def torchvision_wide(known):
    import torchvision.models as models

    groups = {"": models, "detection.": models.detection, "segmentation.": models.segmentation,
              "video.": models.video, "optical_flow.": models.optical_flow}
    out = {}
    for prefix, module in groups.items():
        for name in models.list_models(module=module):
            if _TV_SKIP.match(name) or f"{prefix}{name}" in known:
                continue
            out[f"wide.{prefix}{name}"] = _built(_torchvision_maker(prefix, name))
    return out


def _torchvision_maker(prefix, name):
    def make():
        import torchvision.models as models

        extra = {}
        if prefix in ("detection.", "segmentation."):
            extra["weights_backbone"] = None
        if name in ("googlenet", "inception_v3"):
            extra.update(aux_logits=False, init_weights=False)
        model = models.get_model(name, weights=None, **extra)
        if prefix == "video.":
            frames, side = (16, 224) if name.startswith(("s3d", "mvit")) else (4, 64)
            return model, (torch.randn(1, 3, frames, side, side),), {}
        if prefix == "optical_flow.":
            return model, (torch.randn(1, 3, 128, 128), torch.randn(1, 3, 128, 128)), {}
        side = 224 if _TV_FIXED.match(name) else (96 if name == "inception_v3" else 64)
        if prefix == "detection.":
            return model, (torch.rand(1, 3, 128, 128),), {}
        return model, (torch.randn(1, 3, side, side),), {}

    return make


# timm: the smallest member of each family (by the marks in their names; none of the large ones), the
# models whose heads and position tables differ from the families' first members, and models asked for
# their features.
_TIMM_SMALL = ("test", "atto", "femto", "pico", "nano", "xxtiny", "xtiny", "tiny", "xxs", "xs", "wee", "small",
               "s0", "s1", "b0", "t8", "18", "050", "100")
_TIMM_LARGE = re.compile(r"large|huge|giant|enormous|_l\b|_h\b|_g\b|_\d+b_|\d{3}m|xl|101|152|154|200|264|269|"
                         r"so150|so400|1536|1024_20")
_TIMM_KINDS = ["vit_relpos_small_patch16_224", "vit_srelpos_small_patch16_224", "vit_base_patch16_siglip_224",
               "vit_base_patch16_siglip_gap_224", "naflexvit_base_patch16_map", "vit_base_patch16_rope_224",
               "vit_little_patch16_reg1_gap_256", "resnet50_clip", "resnet50_clip_gap", "tf_efficientnet_b0",
               "tf_mixnet_s", "beitv2_base_patch16_224", "swinv2_cr_tiny_224", "coatnet_0_rw_224",
               "eva02_small_patch14_224", "deit3_small_patch16_224", "vit_small_patch16_dinov3"]
_TIMM_FEATURES = ["resnet18", "convnext_atto", "efficientnet_b0", "mobilenetv3_small_100", "regnetx_002",
                  "swin_tiny_patch4_window7_224", "vit_tiny_patch16_224", "tf_efficientnet_b0", "densenet121",
                  "cspdarknet53", "hrnet_w18_small", "maxvit_nano_rw_256", "edgenext_xx_small"]
# Transformers of these families are built two blocks deep.
_TIMM_SHALLOW = re.compile(r"^(vit|naflexvit|eva|deit|beit|flexivit)")


def _timm_family(name):
    return name.split("_", 1)[0].rstrip("0123456789")


def _timm_rank(name):
    for rank, mark in enumerate(_TIMM_SMALL):
        if mark in name:
            return rank, len(name), name
    return len(_TIMM_SMALL), len(name), name


def timm_wide(known):
    import timm

    families = {}
    for name in timm.list_models():
        if name not in known and not _TIMM_LARGE.search(name):
            families.setdefault(_timm_family(name), []).append(name)
    available = set(timm.list_models())
    out = {f"wide.{name}": _built(_timm_maker(name, {})) for name in _TIMM_KINDS if name in available}
    for name in _TIMM_FEATURES:
        out[f"features.{name}"] = _built(_timm_maker(name, {"features_only": True}))
    for _, members in sorted(families.items()):
        out.setdefault(f"wide.{min(members, key=_timm_rank)}", _built(_timm_maker(min(members, key=_timm_rank), {})))
    return out


def _timm_maker(name, extra):
    def make():
        import timm

        extra_sizes = {"depth": 2} if _TIMM_SHALLOW.match(name) and "features_only" not in extra else {}
        try:
            model = timm.create_model(name, pretrained=False, **extra_sizes, **extra)
        except TypeError:
            model = timm.create_model(name, pretrained=False, **extra)
        size = model.pretrained_cfg.get("input_size", (3, 224, 224)) if hasattr(model, "pretrained_cfg") else None
        channels, height, width = size or (3, 224, 224)
        if max(height, width) > 256:
            try:
                model = timm.create_model(name, pretrained=False, img_size=224, **extra_sizes, **extra)
                height = width = 224
            except TypeError:  # a model without img_size keeps its size
                pass
        return model, (torch.randn(1, channels, height, width),), {}

    return make
