"""kivkit: Kiv programs as data, over tolm."""
