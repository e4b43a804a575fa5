"""Golden fingerprints of the default path.

The hashes below were recorded once from the engine before its backward pass, kernels
and generation were reworked. They pin logits, gradients of the default (depth-first)
backward pass, weights after a few optimiser steps and generated ids of small seeded
models, bit for bit. A change that moves one of them changed a result: fix the change,
never the hash.

Run this file as a script to print the fingerprints of the installed module.
"""

import hashlib
import struct

import _zazeduru as z

# (vocab, context, width, heads, hidden, layers, bias)
MODELS = {
    "one_layer_bias": (13, 12, 8, 2, 16, 1, True),
    "two_layers_no_bias": (11, 10, 12, 3, 20, 2, False),
    "three_layers_bias": (17, 9, 8, 4, 12, 3, True),
}


def _flat(value, out):
    if isinstance(value, list):
        for item in value:
            _flat(item, out)
    else:
        out.append(value)
    return out


def _digest(*tensors):
    h = hashlib.sha256()
    for t in tensors:
        values = _flat(t.tolist(), [])
        h.update(struct.pack("<%df" % len(values), *values))
    return h.hexdigest()[:24]


def _ids(vocab, batch, length, salt):
    return [[(7 * i + 3 * j + salt) % vocab for j in range(length)] for i in range(batch)]


def fingerprints():
    out = {}
    for name, (vocab, ctx, width, heads, hidden, layers, bias) in MODELS.items():
        model = z.LanguageModel(vocab, ctx, width, heads, hidden, layers, bias)
        ids = _ids(vocab, 2, ctx - 1, len(name))
        tokens = z.tensor([i for row in ids for i in row]).reshape([2, ctx - 1])
        logits = model.forward(tokens)
        out[name + ".logits"] = _digest(logits)

        # Uses the logits three times, so the graph shares them: an unequal gradient per logit.
        loss = (logits * logits).sum() * 0.5 + (logits * 0.3).sum()
        loss.backward()
        out[name + ".grads"] = _digest(*[p.grad() for p in model.parameters()])
        for p in model.parameters():
            p.zero_grad()

        for opt_name, opt in (("adam", z.Adam(0.01)), ("sgd", z.SGD(0.05, 0.9, 0.01))):
            trained = z.LanguageModel(vocab, ctx, width, heads, hidden, layers, bias)
            data = z.CausalLMDataset(0, -100)
            for start in range(6):
                data.add_sequence([(start * 5 + 2 * k) % vocab for k in range(ctx - 2 + start % 3)])
            config = z.TrainerConfig()
            config.epochs = 2
            config.batch_size = 2
            config.gradient_accumulation_steps = 2
            config.max_grad_norm = 1.0
            z.Trainer(trained, opt, config).fit(data)
            out[name + ".trained." + opt_name] = _digest(*trained.parameters())

        for label, temperature, eos in (("greedy", 0.0, -1), ("sampled", 0.8, -1), ("eos", 1.3, 2)):
            config = z.GenerationConfig()
            config.max_new_tokens = ctx
            config.temperature = temperature
            config.eos_token_id = eos
            generated = z.generate(model, z.tensor(ids[0][:3]), config)
            out[name + ".generate." + label] = ",".join(str(i) for i in z.tensor_to_int64(generated))
    return out


GOLDEN = {
    'one_layer_bias.logits': '3154c6fdbfcea970267e79c0',
    'one_layer_bias.grads': '2b05c6f21f80d25ff48debb1',
    'one_layer_bias.trained.adam': 'b8e845d0fe4c0f88e406d153',
    'one_layer_bias.trained.sgd': 'f4f8ccebfe119c51968f738f',
    'one_layer_bias.generate.greedy': '1,4,7,8,2,8,2,2,2,0,8,0',
    'one_layer_bias.generate.sampled': '1,4,7,3,9,6,3,0,2,3,3,8',
    'one_layer_bias.generate.eos': '1,4,7,3,9,6,5,0,2',
    'two_layers_no_bias.logits': '03dad55ebd7ff64ac0a84305',
    'two_layers_no_bias.grads': '616743825c1da3fe3914f723',
    'two_layers_no_bias.trained.adam': 'e00ab9856c22722948826360',
    'two_layers_no_bias.trained.sgd': '6c9f95619196d5731fd32455',
    'two_layers_no_bias.generate.greedy': '7,10,2,10,9,9,9,7,4,10',
    'two_layers_no_bias.generate.sampled': '7,10,2,8,10,9,8,2,4,10',
    'two_layers_no_bias.generate.eos': '7,10,2,7,10,7,7,1,4,9',
    'three_layers_bias.logits': '97da3ce4a6e5d6e28c48193f',
    'three_layers_bias.grads': 'ad833d3243fd618b654b587d',
    'three_layers_bias.trained.adam': 'c0cbeb81e2bd56053c087601',
    'three_layers_bias.trained.sgd': '3755ef8863546f8840aca499',
    'three_layers_bias.generate.greedy': '0,3,6,14,14,14,14,14,14',
    'three_layers_bias.generate.sampled': '0,3,6,10,14,11,11,1,5',
    'three_layers_bias.generate.eos': '0,3,6,8,14,10,10,1,4',
}


def test_default_path_fingerprints_are_unchanged():
    got = fingerprints()
    changed = {k: (GOLDEN[k], got[k]) for k in GOLDEN if got[k] != GOLDEN[k]}
    assert not changed, changed
    assert set(got) == set(GOLDEN)


if __name__ == "__main__":
    for key, value in fingerprints().items():
        print("    %r: %r," % (key, value))
