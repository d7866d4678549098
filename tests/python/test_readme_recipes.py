"""The README's Python examples run as written, and its table of what each
prediction method returns holds for every objective."""
import math
import re
import pathlib
import textwrap

import numpy as np
import pytest

import _quorlane

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def indented_blocks(text):
    """(first line number, code) of every indented code block: lines indented
    by four or more spaces that follow a blank line, up to the next line that
    is neither blank nor indented."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        starts_block = lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip())
        if not starts_block:
            i += 1
            continue
        first = i
        while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
            i += 1
        blocks.append((first + 1, textwrap.dedent("\n".join(lines[first:i])).strip("\n") + "\n"))
    return blocks


# First words of the README's shell blocks; every other block is Python, so
# a new example is run unless it is plainly a command line.
SHELL_STARTS = ("bash ", "cmake ", "ctest ", "python3 ", "PYTHONPATH=")


def python_blocks(text):
    return [(line, code) for line, code in indented_blocks(text) if not code.startswith(SHELL_STARTS)]


def test_the_block_finder_keeps_python_and_skips_shell_and_list_text():
    text = ("Intro\n\n    bash scripts/demo.sh\n\nText\n\n    import _quorlane\n\n    x = 1\nafter\n"
            "- item\n    continued item text\n\n      cmake -S . -B build\n      ctest\n")
    assert python_blocks(text) == [(7, "import _quorlane\n\nx = 1\n")]


def test_every_python_block_of_the_readme_runs_in_order(tmp_path, monkeypatch, capsys):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    # The first example, SHAP, the joint model, the recipes' start and the
    # seven recipes at least.
    assert len(blocks) >= 11
    monkeypatch.chdir(tmp_path)  # the saving examples write model files
    namespace = {"__name__": "readme"}
    for line, code in blocks:
        # Blank lines in front keep tracebacks on the README's line numbers.
        exec(compile("\n" * (line - 1) + code, str(README), "exec"), namespace)
    # The stop reasons that the ranking and early-stopping recipes print.
    printed = capsys.readouterr().out.splitlines()
    assert "CompletedRequestedRounds" in printed and "ValidationLossPlateau" in printed


# ---- the prediction table ----------------------------------------------------------

ROWS = 600
X = np.random.default_rng(3).normal(size=(ROWS, 3)).astype(np.float32)
GROUPS = np.repeat(np.arange(ROWS // 10), 10)


def target(objective):
    if objective == "binary_crossentropy":
        return (X[:, 0] > 0).astype(np.float32)
    if objective == "multiclass_softmax":
        return np.digitize(X[:, 0], [-0.5, 0.5]).astype(np.float32)
    if objective in ("rank_pairwise", "rank_ndcg", "queryrmse"):
        return np.clip(np.round(X[:, 0] + 1), 0, 3).astype(np.float32)
    return np.exp(0.5 * X[:, 0]).astype(np.float32)  # positive: every objective takes it


def custom_objective(targets, predictions):
    return predictions - targets, np.ones_like(predictions)


def fit(objective):
    options = dict(rounds=8, training_policy="manual", objective=objective)
    if objective == "multiclass_softmax":
        options["num_classes"] = 3
    if objective in ("rank_pairwise", "rank_ndcg", "queryrmse"):
        options["group_id"] = GROUPS.tolist()
    if objective == "custom":
        options["custom_objective_fn"] = custom_objective
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(
        X.tobytes(), ROWS, 3, target(objective).tobytes(), 0.3, 3, 1.0, 1.0, 0.0, 1, True, **options)


def raw_scores(result, rows):
    """Expected value plus SHAP values: the raw score of each row."""
    meta = result.continuous_binning_metadata
    expected, values = _quorlane.shap_explain_rows_with_binning(
        result.artifact_bytes, rows.tolist(), binning_kind="linear", feature_mins=meta.feature_mins,
        feature_maxs=meta.feature_maxs, max_data_bin=254)
    return np.array([expected + math.fsum(v) for v in values])


def sigmoid(raw):
    return 1 / (1 + np.exp(-raw))


def clamped_exp(raw):
    return np.exp(np.clip(raw, -50, 50))


SCALES = [
    ("squared_error", lambda raw: raw),
    ("quantile", lambda raw: raw),
    ("rank_pairwise", lambda raw: raw),
    ("rank_ndcg", lambda raw: raw),
    ("queryrmse", lambda raw: raw),
    ("custom", lambda raw: raw),
    ("binary_crossentropy", sigmoid),
    ("poisson", clamped_exp),
    ("gamma", clamped_exp),
    ("tweedie", clamped_exp),
]


@pytest.mark.parametrize("objective,scale", SCALES, ids=[s[0] for s in SCALES])
def test_single_output_methods_return_the_tabled_scale_of_the_raw_score(objective, scale):
    result = fit(objective)
    meta = result.continuous_binning_metadata
    rows = X[:20]
    expected = scale(raw_scores(result, rows))

    converted = _quorlane.NativePredictorHandle(result.artifact_bytes)
    converted.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    for scores in (converted.predict_numpy_array(rows), converted.predict_numpy(rows),
                   converted.predict_batch(rows.tolist()), converted.predict_dense(rows.ravel().tolist(), 20, 3),
                   converted.predict_dense_float_bytes(rows.tobytes(), 20, 3)):
        np.testing.assert_allclose(scores, expected, rtol=1e-4, atol=1e-4)

    # Bin-number thresholds: the quantized methods and the one-shot functions
    # give the same scale on the rows' bins.
    bins = _quorlane.NativePredictorHandle(result.artifact_bytes)
    quantized = bins.predict_dense_quantized_linear(rows.ravel().tolist(), 20, 3, meta.feature_mins, meta.feature_maxs)
    np.testing.assert_allclose(quantized, expected, rtol=1e-4, atol=1e-4)
    binned_rows = np.clip(np.floor((rows - meta.feature_mins) / (np.array(meta.feature_maxs) - meta.feature_mins) * 254),
                          0, 254)
    for function in (_quorlane.predictor_predict_batch, _quorlane.predictor_predict_batch_canonical):
        assert function(result.artifact_bytes, binned_rows.tolist()) == bins.predict_batch(binned_rows.tolist())

    with pytest.raises(RuntimeError):
        converted.predict_numpy_multiclass(rows)


def test_multiclass_methods_return_the_softmax_of_the_per_class_raw_scores():
    result = fit("multiclass_softmax")
    meta = result.continuous_binning_metadata
    rows = X[:20]
    expected_values, values = _quorlane.shap_explain_rows_with_binning_multi(
        result.artifact_bytes, rows.tolist(), binning_kind="linear", feature_mins=meta.feature_mins,
        feature_maxs=meta.feature_maxs, max_data_bin=254)
    raw = np.array([[expected_values[c] + math.fsum(values[c][r]) for c in range(3)] for r in range(20)])
    softmax = np.exp(raw - raw.max(axis=1, keepdims=True))
    softmax /= softmax.sum(axis=1, keepdims=True)

    with pytest.raises(RuntimeError):
        _quorlane.NativePredictorHandle(result.artifact_bytes)  # strict=True refuses a multiclass artifact
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes, strict=False)
    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    for flat in (handle.predict_numpy_multiclass(rows), handle.predict_multiclass(rows.tolist()),
                 handle.predict_dense_multiclass(rows.ravel().tolist(), 20, 3)):
        np.testing.assert_allclose(np.reshape(flat, (20, 3)), softmax, rtol=1e-4, atol=1e-5)

    for single_output_call in (lambda: handle.predict_numpy_array(rows),
                               lambda: _quorlane.predictor_predict_batch(result.artifact_bytes, rows.tolist()),
                               lambda: _quorlane.predictor_predict_batch_canonical(result.artifact_bytes,
                                                                                   rows.tolist())):
        with pytest.raises(RuntimeError):
            single_output_call()


def test_joint_handle_returns_raw_scores_for_every_output():
    bins = np.random.default_rng(4).integers(0, 32, size=(400, 3)).astype(np.float32)
    counts = np.random.default_rng(5).poisson(np.exp(0.05 * bins[:, 0])).astype(np.float32)
    levels = (0.1 * bins[:, 1]).astype(np.float32)
    artifact, baselines, feature_count, _ = _quorlane.train_joint_multi_label_ranker(
        bins.ravel().tolist(), 400, 3, [counts.tolist(), levels.tolist()], 2, ["poisson", "squared_error"], None,
        10, 0.3, 1, 3, 5, 1.0, 255)
    handle = _quorlane.JointPredictorHandle(artifact, baselines, feature_count)
    scores = np.reshape(handle.predict_dense(bins[:20].ravel().tolist()), (20, 2))
    expected, values = _quorlane.shap_explain_rows_dense_multi(artifact, bins[:20].ravel().tolist(), 20, 3)
    for output in range(2):
        raw = [baselines[output] + expected[output] + math.fsum(v) for v in values[output]]
        np.testing.assert_allclose(scores[:, output], raw, rtol=1e-4, atol=1e-4)
    # The Poisson output is the log of the mean: its exp lies near the counts' mean.
    assert abs(np.exp(scores[:, 0]).mean() - counts.mean()) < 0.5 * counts.mean()


# ---- why a fit stops ---------------------------------------------------------------

STOP_X = np.random.default_rng(6).normal(size=(2_000, 3)).astype(np.float32)
FALLING_WITH_FEATURE_1 = (STOP_X[:, 0] - 2 * STOP_X[:, 1]).astype(np.float32)


def stopped(x=STOP_X, y=FALLING_WITH_FEATURE_1, **options):
    summary = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), len(x), x.shape[1], y.tobytes(), 0.3, 4, 1.0, 1.0, 0.0, 1, True,
        **{"rounds": 30, "training_policy": "manual", **options}).summary
    return summary.stop_reason, summary.rounds_completed


STOPS = [
    ("every round ran", {}, "CompletedRequestedRounds", 30),
    ("constant features", {"x": np.ones_like(STOP_X)}, "NoSplitCandidate", 0),
    ("the root's gain is too small", {"min_split_gain": 1e9}, "GainBelowThreshold", 0),
    ("the root's sides have too few rows", {"min_data_in_leaf": 1_500}, "LeafRowsBelowThreshold", 0),
    # Feature 0 could split under the constraint, but the root's best split is
    # on feature 1 and breaks it: the refusal ends the fit.
    ("a vetoed root split, level-wise", {"monotone_constraints": [0, 1, 0]}, "MonotoneConstraintViolation", 0),
    ("a vetoed root split, leaf-wise", {"monotone_constraints": [0, 1, 0], "tree_growth": "leaf", "max_leaves": 8},
     "MonotoneConstraintViolation", 0),
]


@pytest.mark.parametrize("changes,reason,rounds", [s[1:] for s in STOPS], ids=[s[0] for s in STOPS])
def test_stop_reasons_fire_as_the_readme_says(changes, reason, rounds):
    assert stopped(**changes) == (reason, rounds)


def test_a_vetoed_root_split_ends_the_fit_once_the_constrained_feature_leads():
    # Feature 0 carries the strongest signal: the first rounds split on it.
    # Once the residual's best root split is on feature 1, against its
    # constraint, that round has no tree and the fit ends, though feature 0
    # still has signal left.
    rising_with_feature_0 = (2 * STOP_X[:, 0] - STOP_X[:, 1]).astype(np.float32)
    reason, rounds = stopped(y=rising_with_feature_0, monotone_constraints=[0, 1, 0])
    assert reason == "MonotoneConstraintViolation" and 0 < rounds < 30
    assert stopped(y=rising_with_feature_0) == ("CompletedRequestedRounds", 30)


@pytest.mark.parametrize("policy", ["auto", "manual"])
def test_a_rise_of_the_training_loss_ends_a_ranking_fit_under_either_policy(policy):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(5_000, 4)).astype(np.float32)
    relevance = np.clip(np.round(x[:, 0] + x[:, 1] + 1 + 0.3 * rng.normal(size=len(x))), 0, 3).astype(np.float32)
    summary = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), len(x), 4, relevance.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=100,
        objective="rank_ndcg", group_id=np.repeat(np.arange(500), 10).tolist(), training_policy=policy).summary
    assert summary.stop_reason == "LossImprovementBelowThreshold"
    assert 0 < summary.rounds_completed < 100
    # The kept rounds never raised the loss (1 - mean NDCG): the next one did.
    losses = [summary.train_loss[0]] + list(summary.train_loss)
    assert all(later <= earlier for earlier, later in zip(losses, losses[1:]))


def test_the_default_policy_ends_a_fit_at_a_root_it_leaves_too_few_rows_from_1024_rows():
    # The README's cost of training_policy="auto" on a smooth regression: 100
    # rounds at depth 6 asked; manual runs them all.
    def fit(rows, policy):
        rng = np.random.default_rng(0)
        x = rng.normal(size=(rows, 6)).astype(np.float32)
        y = (np.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + np.cos(x[:, 3]) + 0.1 * rng.normal(size=rows))
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), rows, 6, y.astype(np.float32).tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=100,
            training_policy=policy)

    assert fit(1_000, "auto").artifact_bytes == fit(1_000, "manual").artifact_bytes
    auto, manual = fit(2_000, "auto").summary, fit(2_000, "manual").summary
    assert auto.stop_reason == "LeafRowsBelowThreshold" and 0 < auto.rounds_completed < 100
    assert (manual.stop_reason, manual.rounds_completed) == ("CompletedRequestedRounds", 100)


def test_the_readme_names_the_build_by_the_runtime_info_attributes():
    text = " ".join(README.read_text(encoding="utf-8").split())
    info = _quorlane.native_runtime_info()
    assert f'`name` and `version` attributes give the build (`"{info.name}"` and `"{info.version}"`)' in text
    # Printing shows the default object text, not the build.
    assert re.fullmatch(r"<_quorlane\.NativeRuntimeInfo object at 0x[0-9a-f]+>", str(info))
    assert "printing the object shows only Python's default text, `<_quorlane.NativeRuntimeInfo object at 0x...>`" in text


# ---- the reference of the SHAP functions and the handles ----------------------------

def reference_section():
    text = README.read_text(encoding="utf-8")
    return text.split("\n### Reference: SHAP functions and prediction handles\n", 1)[1].split("\n### ", 1)[0]


def readme_shap_signatures(section):
    """function -> the parameter list the README gives it: the grid of the
    twenty names under its R, D, R+B and D+B columns, each defined above it."""
    lists = dict(re.findall(r"^- (R|D|R\+B|D\+B): `(\([^`]*\))`", section, re.M))
    signatures = {}
    columns = None
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if cells[:2] == ["result", "R"]:
            columns = cells[1:]
        elif columns and line.startswith("| ") and not line.startswith("|---"):
            for column, cell in zip(columns, cells[1:]):
                signatures[cell.strip("`")] = lists[column]
        elif columns and not line.strip():
            break
    return signatures


def readme_members(section, cls):
    """name -> its backticked form in the README part on `cls`: "(params)"
    for a method, "" for an attribute."""
    part = section.split(f"\n#### `{cls}(", 1)[1].split("\n#### ", 1)[0]
    return {name: params for name, params in re.findall(rf"^\| `({IDENT})(\([^`]*\))?` \|", part, re.M)}


IDENT = r"[A-Za-z_][A-Za-z0-9_]*"


def test_the_readme_reference_gives_every_shap_function_its_parameters():
    documented = readme_shap_signatures(reference_section())
    functions = {name for name in dir(_quorlane) if name.startswith("shap_")}
    assert len(functions) == 20 and set(documented) == functions
    for name in functions:
        function = getattr(_quorlane, name)
        assert documented[name] == function.__text_signature__, name
        assert function.__doc__ is None  # the docstring stays the signature alone


@pytest.mark.parametrize("cls", ["NativePredictorHandle", "JointPredictorHandle"])
def test_the_readme_reference_gives_every_handle_member_its_parameters(cls):
    section = reference_section()
    handle = getattr(_quorlane, cls)
    assert f"\n#### `{cls}{handle.__text_signature__}`\n" in section
    documented = readme_members(section, cls)
    members = {name for name in dir(handle) if not name.startswith("_")}
    assert set(documented) == members
    for name in members:
        member = getattr(handle, name)
        signature = getattr(member, "__text_signature__", None)
        if signature is None:  # an attribute
            assert documented[name] == "", name
        else:
            assert documented[name] == "(" + signature[1:-1].replace("$self", "", 1).lstrip(", ") + ")", name
    assert _quorlane.JointPredictorHandle.predict_dense.__doc__ is None
