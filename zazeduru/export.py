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

A model of another structure than the defined one (pre-norm, RMSNorm, learned or rotary
positions, SwiGLU, tied embeddings) also records ``norm_placement``, ``norm``,
``positions``, ``feed_forward`` and ``tie_embeddings`` ("true"/"false"), and its
``format_version`` is "1+variant", which readers of the defined files refuse rather than
misread (a rotary model has the defined model's tensor names). Its tensors are again
those of ``named_parameters()``, for example ``positions.weight`` [max_seq_len,
embed_dim] (learned positions), ``decoder.layers.{i}.feed_forward.gate_weight``
(SwiGLU), ``final_norm.weight`` (pre-norm); a tied model has no ``lm_head.weight``.

Needs the optional packages ``safetensors`` and ``numpy`` (``pip install
'zazeduru[export]'``).
"""

import json
import os
import sys

import _zazeduru as native

from zazeduru._files import CLIError, save_atomically

FORMAT = "zazeduru.LanguageModel"
FORMAT_VERSION = "1"
VARIANT_FORMAT_VERSION = "1+variant"
SIZE_KEYS = ("vocab_size", "max_seq_len", "embed_dim", "num_heads", "hidden_dim", "num_layers")
# The structure's choices, each with its accepted values, the defined model's first.
VARIANT_CHOICES = {
    "norm_placement": ("post", "pre"),
    "norm": ("layer", "rms"),
    "positions": ("sinusoidal", "learned", "rotary"),
    "feed_forward": ("gelu", "swiglu"),
}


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
    """The sizes and the structure of a model (not its dropout, which changes no tensor)."""
    sizes = {key: getattr(model, key)() for key in SIZE_KEYS}
    sizes["use_bias"] = model.has_bias()
    architecture = model.architecture()
    for key in VARIANT_CHOICES:
        sizes[key] = getattr(architecture, key)
    sizes["tie_embeddings"] = architecture.tie_embeddings
    return sizes


def is_defined_structure(sizes):
    return (not sizes["tie_embeddings"]
            and all(sizes[key] == choices[0] for key, choices in VARIANT_CHOICES.items()))


def architecture_of(sizes):
    """The engine's ModelArchitecture for the sizes and structure of a file."""
    return native.ModelArchitecture(*(sizes[key] for key in SIZE_KEYS), sizes["use_bias"],
                                    **{key: sizes[key] for key in VARIANT_CHOICES},
                                    tie_embeddings=sizes["tie_embeddings"])


def model_metadata(model):
    sizes = model_sizes(model)
    metadata = {key: str(sizes[key]) for key in SIZE_KEYS}
    metadata["use_bias"] = "true" if model.has_bias() else "false"
    metadata["format"] = FORMAT
    metadata["format_version"] = FORMAT_VERSION
    if not is_defined_structure(sizes):
        metadata["format_version"] = VARIANT_FORMAT_VERSION
        for key in VARIANT_CHOICES:
            metadata[key] = sizes[key]
        metadata["tie_embeddings"] = "true" if sizes["tie_embeddings"] else "false"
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


# Note [reading a safetensors file]
# The import reads the file's header itself and checks all of it (types, dtypes, shapes,
# offsets against the file's size, and the model's sizes against the tensors present)
# before anything is allocated in proportion to a size the file declares: a header of a
# few hundred bytes may claim a model of gigabytes. Tensor data is then read straight
# into the parameters.
HEADER_LIMIT = 100 << 20   # the cap the safetensors format itself sets on its header
MAX_DIMENSION = (1 << 63) - 1
DTYPE_SIZES = {"BOOL": 1, "U8": 1, "I8": 1, "F8_E5M2": 1, "F8_E4M3": 1, "I16": 2, "U16": 2,
               "F16": 2, "BF16": 2, "I32": 4, "U32": 4, "F32": 4, "I64": 8, "U64": 8,
               "F64": 8}
NUMPY_DTYPE_NAMES = {"F32": "float32", "F64": "float64", "F16": "float16", "BF16": "bfloat16",
                     "I8": "int8", "I16": "int16", "I32": "int32", "I64": "int64", "U8": "uint8",
                     "U16": "uint16", "U32": "uint32", "U64": "uint64", "BOOL": "bool"}
# The position table is not stored but built from max_seq_len x embed_dim; a file may not
# make the model build a table larger than this many elements or than its own weights.
POSITION_TABLE_FLOOR = 1 << 22


class _Header:
    def __init__(self, path, metadata, tensors, data_start, data_size):
        self.path = path
        self.metadata = metadata      # str -> str
        self.tensors = tensors        # name -> (dtype, shape tuple, begin, end)
        self.data_start = data_start  # file offset of the data area
        self.data_size = data_size


def _unreadable(path, reason):
    return ExportError(f"{path}: not a readable safetensors file ({reason})")


def _is_count(value):
    return type(value) is int and 0 <= value <= MAX_DIMENSION


def _read_header(path):
    """The checked header of the safetensors file path (Note [reading a safetensors file])."""
    from zazeduru._files import NotRegularFile, open_regular
    try:
        with open_regular(os.fspath(path)) as handle:
            file_size = os.fstat(handle.fileno()).st_size
            prefix = handle.read(8)
            if len(prefix) < 8:
                raise _unreadable(path, "shorter than its 8-byte header length")
            length = int.from_bytes(prefix, "little")
            if length > HEADER_LIMIT or length > file_size - 8:
                raise _unreadable(path, f"header length {length:,} exceeds the file or "
                                        f"the format's limit")
            text = handle.read(length)
    except NotRegularFile as error:
        raise ExportError(str(error)) from None
    except IsADirectoryError:
        raise ExportError(f"{path} is a directory, not a safetensors file") from None
    if len(text) != length:
        raise _unreadable(path, "the header is cut short")

    def unique(pairs):
        keys = [k for k, _ in pairs]
        if len(set(keys)) != len(keys):
            raise ValueError("a key appears twice")
        return dict(pairs)
    try:
        header = json.loads(text.decode("utf-8"), object_pairs_hook=unique)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise _unreadable(path, f"header is not JSON: {error}") from None
    if not isinstance(header, dict):
        raise _unreadable(path, "header is not a JSON object")
    data_start = 8 + length
    data_size = file_size - data_start
    metadata = header.pop("__metadata__", {})
    if not isinstance(metadata, dict) or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in metadata.items()):
        raise _unreadable(path, "__metadata__ is not a record of texts")
    tensors = {}
    for name, entry in header.items():
        if not isinstance(entry, dict) or set(entry) != {"dtype", "shape", "data_offsets"}:
            raise _unreadable(path, f"tensor {name!r} is not a record of dtype, shape "
                                    "and data_offsets")
        dtype, shape, offsets = entry["dtype"], entry["shape"], entry["data_offsets"]
        if dtype not in DTYPE_SIZES:
            raise _unreadable(path, f"tensor {name!r} has an unknown dtype {dtype!r}")
        if not isinstance(shape, list) or len(shape) > 64 or not all(map(_is_count, shape)):
            raise _unreadable(path, f"tensor {name!r} has a shape that is not a short list "
                                    "of whole numbers below 2^63")
        if (not isinstance(offsets, list) or len(offsets) != 2
                or not all(map(_is_count, offsets))):
            raise _unreadable(path, f"tensor {name!r} has data_offsets that are not two "
                                    "whole numbers below 2^63")
        begin, end = offsets
        nbytes = DTYPE_SIZES[dtype]
        for extent in shape:
            nbytes *= extent
        if begin > end or end > data_size or end - begin != nbytes:
            raise _unreadable(path, f"tensor {name!r} has data_offsets {offsets} that do not "
                                    f"hold its {nbytes:,} bytes within the file's "
                                    f"{data_size:,} bytes of data")
        tensors[name] = (dtype, tuple(shape), begin, end)
    spans = sorted((b, e) for _, _, b, e in tensors.values() if e > b)
    if any(e > b2 for (_, e), (b2, _) in zip(spans, spans[1:])):
        raise _unreadable(path, "tensors overlap in the data area")
    return _Header(path, metadata, tensors, data_start, data_size)


def _sizes_of(header):
    path, metadata = header.path, header.metadata
    if metadata.get("format") != FORMAT:
        raise ExportError(f"{path}: not a zazeduru model file (metadata format is "
                          f"{metadata.get('format')!r}, expected {FORMAT!r})")
    version = metadata.get("format_version")
    if version not in (FORMAT_VERSION, VARIANT_FORMAT_VERSION):
        raise ExportError(f"{path}: format version {metadata.get('format_version')!r} is not "
                          f"supported (this zazeduru reads {FORMAT_VERSION} and {VARIANT_FORMAT_VERSION})")
    sizes = {}
    for key in SIZE_KEYS:
        text = metadata.get(key, "")
        if not (text.isascii() and text.isdigit()) or int(text) <= 0:
            raise ExportError(f"{path}: metadata {key} = {text!r} is not a positive whole number")
        if len(text) > 19 or int(text) > MAX_DIMENSION:
            raise ExportError(f"{path}: metadata {key} = {text!r} is too large")
        sizes[key] = int(text)
    if metadata.get("use_bias") not in ("true", "false"):
        raise ExportError(f"{path}: metadata use_bias = {metadata.get('use_bias')!r} is not "
                          "'true' or 'false'")
    sizes["use_bias"] = metadata["use_bias"] == "true"
    for key, choices in VARIANT_CHOICES.items():
        sizes[key] = choices[0]
        if version == VARIANT_FORMAT_VERSION:
            if metadata.get(key) not in choices:
                raise ExportError(f"{path}: metadata {key} = {metadata.get(key, '')!r} is not one of "
                                  f"{', '.join(repr(c) for c in choices)}")
            sizes[key] = metadata[key]
    sizes["tie_embeddings"] = False
    if version == VARIANT_FORMAT_VERSION:
        if metadata.get("tie_embeddings") not in ("true", "false"):
            raise ExportError(f"{path}: metadata tie_embeddings = {metadata.get('tie_embeddings', '')!r} "
                              "is not 'true' or 'false'")
        sizes["tie_embeddings"] = metadata["tie_embeddings"] == "true"
    return sizes


def _parameter_shapes(sizes):
    """(name, shape) of each parameter of a model of these sizes, in parameter order, from the
    engine's own list."""
    return [(name, tuple(shape)) for name, shape in architecture_of(sizes).parameter_shapes()]


def _check_tensors(header, sizes):
    """The file's tensors in parameter order, once they are exactly those of a model of
    these sizes; nothing the size of the model is made before this holds."""
    path = header.path
    # Every layer holds at least one tensor, so the expected list is built only for a
    # number of layers the file could hold: num_layers may be any number.
    expected = None
    if sizes["num_layers"] <= len(header.tensors) + 16:
        expected = _parameter_shapes(sizes)
    if expected is None or len(expected) > 2 * len(header.tensors) + 16:
        described = (f"{sizes['num_layers']:,} layers" if expected is None
                     else f"{len(expected):,} tensors")
        names = sorted(header.tensors)
        raise ExportError(f"{path}: the metadata describes a model of {described}, the file "
                          f"holds {len(names)} ({names[:3]}{' ...' if len(names) > 3 else ''})")
    names = [name for name, _ in expected]
    missing = [n for n in names if n not in header.tensors]
    extra = sorted(set(header.tensors) - set(names))
    if missing or extra:
        raise ExportError(f"{path}: missing tensors {missing[:3]}, unexpected tensors {extra[:3]}")
    entries = []
    for name, shape in expected:
        dtype, stored, begin, end = header.tensors[name]
        if dtype != "F32" or stored != shape:
            shown = NUMPY_DTYPE_NAMES.get(dtype, dtype.lower())
            raise ExportError(f"{path}: tensor {name} is {shown} {list(stored)}, "
                              f"expected float32 {list(shape)}")
        entries.append((name, begin, end))
    weights = sum(end - begin for _, begin, end in entries) // 4
    table = sizes["max_seq_len"] * sizes["embed_dim"]
    if sizes["positions"] == "sinusoidal" and table > max(POSITION_TABLE_FLOOR, weights):
        raise ExportError(f"{path}: metadata max_seq_len = {sizes['max_seq_len']} would make a "
                          f"position table of {table:,} values, more than the file's "
                          f"{weights:,} weights")
    return entries


def read_metadata(path):
    """The sizes recorded in a safetensors file written by export_safetensors."""
    _modules()
    header = _read_header(path)
    sizes = _sizes_of(header)
    _check_tensors(header, sizes)  # a caller builds a model of these sizes next
    return sizes


def _load_checked(model, header, entries):
    import numpy
    from zazeduru._files import open_regular
    targets = [numpy.asarray(p) for p in model.parameters()]
    for (name, _, _), target in zip(entries, targets):
        if target.dtype != numpy.float32 or not target.flags.c_contiguous:
            raise ExportError(f"{header.path}: parameter {name} cannot be filled in place")
    with open_regular(os.fspath(header.path)) as handle:
        for (name, begin, end), target in zip(entries, targets):
            handle.seek(header.data_start + begin)
            view = memoryview(target).cast("B")
            if end > begin and handle.readinto(view) != end - begin:
                raise ExportError(f"{header.path}: tensor {name} is cut short (the file "
                                  "changed while it was read)")
            if sys.byteorder != "little":
                target.byteswap(inplace=True)


def load_safetensors_into(model, path):
    """Copies the tensors of path into the model's parameters, in place.

    The file's sizes must equal the model's, and it must hold exactly the expected names,
    each float32 of the parameter's shape; everything is checked before any parameter
    changes."""
    _modules()
    header = _read_header(path)
    sizes = _sizes_of(header)
    if sizes != model_sizes(model):
        raise ExportError(f"{path}: the file holds a model of sizes {sizes}, not "
                          f"{model_sizes(model)}")
    _load_checked(model, header, _check_tensors(header, sizes))
    return model


def load_safetensors(path):
    """A new LanguageModel with the sizes and weights of path."""
    _modules()
    header = _read_header(path)
    sizes = _sizes_of(header)
    entries = _check_tensors(header, sizes)
    try:
        model = native.LanguageModel(architecture_of(sizes))
    except (ValueError, RuntimeError, IndexError, OverflowError, TypeError) as error:
        raise ExportError(f"{path}: the metadata describes no valid model ({error})") from None
    _load_checked(model, header, entries)
    return model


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
