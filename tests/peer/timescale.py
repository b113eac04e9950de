"""How long tests and peers wait for what they expect. A deadline is sized for a developer's
machine running sanitizer builds side by side; a slower or busier machine (CI on two shared
cores) stretches every deadline at once with QW_TEST_TIME_SCALE, a factor of at least 1. The C++
tests read the same variable (common/testing/TimeScale.h)."""
import os


def _factor():
    try:
        value = float(os.environ.get("QW_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return value if 1.0 <= value <= 100.0 else 1.0


TIME_SCALE = _factor()


def scaled(seconds):
    """A deadline or wait in seconds, stretched by the factor."""
    return seconds * TIME_SCALE
