"""Opening a trained output directory in one call."""

import os
from dataclasses import dataclass

import _zazeduru as native

from zazeduru._files import CLIError, read_json
from zazeduru._generation import load_trained
from zazeduru._training import (CONFIG_FILE, STATE_FILE, WEIGHTS_FILE, read_run_config,
                                read_run_state)


class RunError(CLIError):
    """A run directory that cannot be opened: missing, damaged or unverifiable files."""


@dataclass(frozen=True)
class Run:
    """A trained run: its model (with the best weights), its tokenizer and its settings."""
    path: str
    model: native.LanguageModel
    tokenizer: native.BPETokenizer
    config: dict  # the run's config.json (model sizes, data, tokenizer and training settings)

    @property
    def name(self):
        return os.path.basename(os.path.normpath(self.path))


def open_run(path, verify=True):
    """The model, tokenizer and settings of the output directory of ``train``.

    Works from any working directory. With verify (the default) the weights file must
    match the size and SHA-256 recorded in the run's state.json; a run without that
    record is refused. Raises RunError with a plain message when something is missing,
    damaged or does not belong together."""
    path = os.fspath(path)
    try:
        if verify and not os.path.isfile(os.path.join(path, STATE_FILE)):
            read_run_config(path)  # a directory that is no run says so first
            raise CLIError(f"{os.path.join(path, STATE_FILE)}: no such file; the weights of {path} "
                           "cannot be verified (open_run(path, verify=False) skips the check)")
        if verify and not any(read_run_state(path).records(WEIGHTS_FILE)):
            raise CLIError(f"{os.path.join(path, STATE_FILE)} holds no record of {WEIGHTS_FILE}; the "
                           f"weights of {path} cannot be verified (open_run(path, verify=False) skips "
                           "the check)")
        model, tokenizer = load_trained(path)
        config = read_json(os.path.join(path, CONFIG_FILE), "run configuration")
    except RunError:
        raise
    except CLIError as error:
        raise RunError(str(error)) from None
    return Run(path=path, model=model, tokenizer=tokenizer, config=config)
