"""The main job of the library on a generated data set."""
import _quorlane

info = _quorlane.native_runtime_info()
print(f"{info.name} {info.version}")
