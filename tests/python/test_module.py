"""Module start-up, registration order and NativeRuntimeInfo."""
import importlib
import inspect
import sys

import pytest

import _quorlane

# The fixed registration order: classes first, then functions.
CLASS_ORDER = [
    "NativeRuntimeInfo",
    "NativePredictorHandle",
    "JointPredictorHandle",
    "NativeContinuousBinningMetadata",
    "NativeTrainingSummary",
    "NativeTrainingResult",
    "NativeIterationDiagnostics",
]
FUNCTION_ORDER = (
    ["native_runtime_info"]
    + [
        "predictor_predict_batch",
        "predictor_predict_batch_dense",
        "predictor_predict_batch_canonical",
        "predictor_predict_batch_canonical_dense",
    ]
    + [
        "shap_explain_rows",
        "shap_explain_rows_dense",
        "shap_explain_interactions",
        "shap_explain_interactions_dense",
        "shap_explain_interactions_with_binning",
        "shap_explain_interactions_dense_with_binning",
        "shap_global_importance",
        "shap_global_importance_dense",
        "shap_explain_rows_with_binning",
        "shap_explain_rows_dense_with_binning",
        "shap_global_importance_with_binning",
        "shap_global_importance_dense_with_binning",
        "shap_explain_rows_multi",
        "shap_explain_rows_dense_multi",
        "shap_explain_interactions_multi",
        "shap_explain_interactions_dense_multi",
        "shap_explain_rows_with_binning_multi",
        "shap_explain_rows_dense_with_binning_multi",
        "shap_explain_interactions_with_binning_multi",
        "shap_explain_interactions_dense_with_binning_multi",
    ]
    + [
        "train_regression_artifact",
        "train_regression_artifact_dense",
        "train_regression_artifact_with_summary",
        "train_regression_artifact_dense_with_summary",
        "train_regression_artifact_dense_with_summary_bytes",
        "train_joint_multi_label_ranker",
    ]
)


def test_all_lists_every_name_in_table_order():
    names = list(_quorlane.__all__)
    assert names == CLASS_ORDER + FUNCTION_ORDER
    assert len(names) == 38
    for name in names:
        assert hasattr(_quorlane, name)


def test_the_distribution_name_imports_the_same_names():
    # `pip install .` installs the distribution quorlane, and users import it
    # by that name.
    import quorlane

    assert quorlane.__all__ == _quorlane.__all__
    for name in _quorlane.__all__:
        assert getattr(quorlane, name) is getattr(_quorlane, name), name
    result = quorlane.train_regression_artifact_dense([0.0, 1.0, 2.0, 3.0], 4, 1, [0.0, 1.0, 2.0, 3.0], 0.3, 3, 1.0,
                                                      1.0, 0.0, 1, True, rounds=2)
    assert isinstance(quorlane.NativePredictorHandle(result), _quorlane.NativePredictorHandle)


def test_module_documentation_is_empty():
    assert _quorlane.__doc__ == ""


@pytest.mark.parametrize("make", [_quorlane.native_runtime_info, _quorlane.NativeRuntimeInfo])
def test_runtime_info_values(make):
    first, second = make(), make()
    assert isinstance(first, _quorlane.NativeRuntimeInfo)
    assert (first.name, first.version) == ("quorlane", "0.12.10")
    assert type(first.name) is str and type(first.version) is str
    assert first is not second
    assert (second.name, second.version) == ("quorlane", "0.12.10")


@pytest.mark.parametrize(
    "call",
    [
        lambda: _quorlane.native_runtime_info(1),
        lambda: _quorlane.native_runtime_info(name="x"),
        lambda: _quorlane.NativeRuntimeInfo(1),
        lambda: _quorlane.NativeRuntimeInfo(name="quorlane"),
    ],
)
def test_runtime_info_refuses_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("attribute", ["name", "version"])
def test_runtime_info_attributes_are_read_only(attribute):
    info = _quorlane.native_runtime_info()
    with pytest.raises(AttributeError, match="not writable"):
        setattr(info, attribute, "other")
    with pytest.raises(AttributeError):
        delattr(info, attribute)
    assert getattr(info, attribute) == {"name": "quorlane", "version": "0.12.10"}[attribute]


def test_signatures_come_from_docstrings():
    # The interpreter splits "name(params)\n--\n\n" into __text_signature__
    # and an empty (None) __doc__.
    assert _quorlane.native_runtime_info.__text_signature__ == "()"
    assert _quorlane.native_runtime_info.__doc__ is None
    assert str(inspect.signature(_quorlane.native_runtime_info)) == "()"
    assert _quorlane.NativeRuntimeInfo.__text_signature__ == "()"
    assert str(inspect.signature(_quorlane.NativeRuntimeInfo)) == "()"
    assert _quorlane.NativeRuntimeInfo.__module__ == "_quorlane"
    assert _quorlane.native_runtime_info.__module__ == "_quorlane"


def test_reimport_reuses_the_types():
    first = sys.modules["_quorlane"]
    info_type = first.NativeRuntimeInfo
    old_info = first.native_runtime_info()
    try:
        del sys.modules["_quorlane"]
        second = importlib.import_module("_quorlane")
        assert second is not first
        assert second.NativeRuntimeInfo is info_type
        assert list(second.__all__) == list(first.__all__)
        assert isinstance(second.native_runtime_info(), type(old_info))
        assert second.native_runtime_info().version == "0.12.10"
    finally:
        sys.modules["_quorlane"] = first
