"""Model weights in the safetensors format, for other tools (``zazeduru.torch``, PyTorch,
the ``safetensors`` libraries of other languages), and back.

The file holds every parameter of a ``LanguageModel`` as a float32 tensor under the
engine's own names, those of ``LanguageModel.named_parameters()`` (L layers, i = 0 ...
L-1; the biases only in models with biases), for example::

    embedding.weight                              [vocab_size, embed_dim]
    decoder.layers.{i}.attention.q_weight         [embed_dim, embed_dim]
    decoder.layers.{i}.feed_forward.input_weight  [embed_dim, hidden_dim]
    decoder.layers.{i}.norm1.weight               [embed_dim]
    lm_head.weight                                [embed_dim, vocab_size]
    lm_head.bias                                  [vocab_size]

``_zazeduru.ModelArchitecture(...).parameter_shapes()`` lists every name and shape of a
model of given sizes.

Projection weights are stored as the engine keeps them, [in_features, out_features]:
y = x @ W + b (the transpose of ``torch.nn.Linear.weight``). The metadata records the
model's sizes (``vocab_size``, ``max_seq_len``, ``embed_dim``, ``num_heads``,
``hidden_dim``, ``num_layers``, ``use_bias``) and ``format`` = "zazeduru.LanguageModel",
``format_version`` = "1". The sinusoidal position table is not stored: it follows from
the sizes.

Needs the optional packages ``safetensors`` and ``numpy`` (``pip install
'zazeduru[export]'``).
"""

import os

import _zazeduru as native

from zazeduru._files import CLIError, save_atomically

FORMAT = "zazeduru.LanguageModel"
FORMAT_VERSION = "1"
SIZE_KEYS = ("vocab_size", "max_seq_len", "embed_dim", "num_heads", "hidden_dim", "num_layers")


class ExportError(ValueError):
    """A safetensors file that does not describe, or does not fit, a model."""


def _modules():
    try:
        import numpy
        import safetensors.numpy
    except ImportError as error:
        raise ImportError(
            f"safetensors export needs the packages 'safetensors' and 'numpy' ({error}); "
            "install them with: pip install 'zazeduru[export]'") from None
    return numpy, safetensors.numpy


def model_sizes(model):
    sizes = {key: getattr(model, key)() for key in SIZE_KEYS}
    sizes["use_bias"] = model.has_bias()
    return sizes


def model_metadata(model):
    metadata = {key: str(value) for key, value in model_sizes(model).items()}
    metadata["use_bias"] = "true" if model.has_bias() else "false"
    metadata["format"] = FORMAT
    metadata["format_version"] = FORMAT_VERSION
    return metadata


def export_safetensors(model, path):
    """Writes the model's parameters and sizes to path (replaced atomically)."""
    numpy, st = _modules()
    named = model.named_parameters()
    names = [name for name, _ in named]
    # Views of the parameters (no copy); save_file copies them into the file.
    tensors = {name: numpy.asarray(p) for name, p in named}
    metadata = model_metadata(model)

    def save(temporary):
        try:
            st.save_file(tensors, temporary, metadata=metadata)
        except Exception as error:  # noqa: BLE001 - SafetensorError shares no base with OSError
            raise OSError(f"{path}: cannot be written ({error})") from None

    save_atomically(os.fspath(path), save)
    return names


def read_metadata(path):
    """The sizes recorded in a safetensors file written by export_safetensors."""
    _modules()
    from safetensors import safe_open
    try:
        with safe_open(os.fspath(path), framework="numpy") as handle:
            metadata = handle.metadata() or {}
    except FileNotFoundError:
        raise
    except Exception as error:  # noqa: BLE001 - the package's SafetensorError has no common base
        raise ExportError(f"{path}: not a readable safetensors file ({error})") from None
    if metadata.get("format") != FORMAT:
        raise ExportError(f"{path}: not a zazeduru model file (metadata format is "
                          f"{metadata.get('format')!r}, expected {FORMAT!r})")
    if metadata.get("format_version") != FORMAT_VERSION:
        raise ExportError(f"{path}: format version {metadata.get('format_version')!r} is not "
                          f"supported (this zazeduru reads {FORMAT_VERSION})")
    sizes = {}
    for key in SIZE_KEYS:
        text = metadata.get(key, "")
        if not text.isdigit() or int(text) <= 0:
            raise ExportError(f"{path}: metadata {key} = {text!r} is not a positive whole number")
        sizes[key] = int(text)
    if metadata.get("use_bias") not in ("true", "false"):
        raise ExportError(f"{path}: metadata use_bias = {metadata.get('use_bias')!r} is not "
                          "'true' or 'false'")
    sizes["use_bias"] = metadata["use_bias"] == "true"
    return sizes


def load_safetensors_into(model, path):
    """Copies the tensors of path into the model's parameters, in place.

    The file's sizes must equal the model's, and it must hold exactly the expected names,
    each float32 of the parameter's shape; everything is checked before any parameter
    changes."""
    numpy, st = _modules()
    sizes = read_metadata(path)
    if sizes != model_sizes(model):
        raise ExportError(f"{path}: the file holds a model of sizes {sizes}, not "
                          f"{model_sizes(model)}")
    try:
        tensors = st.load_file(os.fspath(path))
    except Exception as error:  # noqa: BLE001
        raise ExportError(f"{path}: not a readable safetensors file ({error})") from None
    named = model.named_parameters()
    names = [name for name, _ in named]
    missing = [n for n in names if n not in tensors]
    extra = sorted(set(tensors) - set(names))
    if missing or extra:
        raise ExportError(f"{path}: missing tensors {missing[:3]}, unexpected tensors {extra[:3]}")
    targets = [numpy.asarray(p) for _, p in named]
    for name, target in zip(names, targets):
        value = tensors[name]
        if value.dtype != numpy.float32 or value.shape != target.shape:
            raise ExportError(f"{path}: tensor {name} is {value.dtype} {list(value.shape)}, "
                              f"expected float32 {list(target.shape)}")
    for name, target in zip(names, targets):
        target[...] = tensors[name]
    return model


def load_safetensors(path):
    """A new LanguageModel with the sizes and weights of path."""
    sizes = read_metadata(path)
    model = native.LanguageModel(*(sizes[key] for key in SIZE_KEYS), sizes["use_bias"])
    return load_safetensors_into(model, path)


# ------------------------------------------------------------------ command line

def add_command(commands):
    parser = commands.add_parser(
        "export", help="write a trained model's weights as a safetensors file",
        description="Write the weights of a training output directory in the safetensors "
                    "format, with the model's sizes in the metadata. The tensor names and "
                    "layouts are listed in the documentation of zazeduru.export; "
                    "zazeduru.torch.load_safetensors loads the file into PyTorch. Needs the "
                    "packages safetensors and numpy (pip install 'zazeduru[export]').")
    parser.add_argument("run_dir", metavar="RUN", help="output directory of 'train'")
    parser.add_argument("output", metavar="OUT.safetensors", help="file to write")
    parser.set_defaults(handler=command_export)


def command_export(args, progress):
    from zazeduru._generation import load_trained

    try:
        _modules()
    except ImportError as error:
        raise CLIError(str(error)) from None
    model, _ = load_trained(args.run_dir)
    try:
        names = export_safetensors(model, args.output)
    except OSError as error:
        raise CLIError(f"{args.output}: {error.strerror}" if error.strerror else str(error)) from None
    count = sum(p.numel for p in model.parameters())
    progress.log(f"wrote {len(names)} tensors ({count:,} parameters) to {args.output}")
    return 0
