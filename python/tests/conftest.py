# The keypad fixture for the example suite, and pytest's own pytester for
# running small suites of their own against the plugin.
pytest_plugins = ["keypad_sim.pytest_plugin", "pytester"]
