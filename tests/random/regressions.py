"""Seeds the ctest run always includes.

FIXED_SEEDS is the everyday sample. REGRESSION_SEEDS keeps every seed that once found a fault,
with the number of steps it was generated with (a seed stands for the same history only with
the same step count and the same generator in history.py). The shortest failing history of each
engine fault is also kept as JSON in regressions/, which is replayed as it is, independent of
the generator.
"""

FIXED_SEEDS = list(range(1, 13))
FIXED_STEPS = 30

# (seed, steps, what it found)
REGRESSION_SEEDS: list[tuple[int, int, str]] = [
    # The engine: a refused upload (412) moved the local file to its conflict copy before the
    # service's version had arrived; a kill or a failed download in between left the file
    # missing locally for good. Shortest histories: regressions/refused-upload-*.json.
    (62, 40, "killed while the service's version was half downloaded after a refused upload"),
    (89, 40, "killed during the download after a refused upload"),
    # The tester's own model: the other party writing back the version the client had last
    # synced is, by tag, no change; a local edit made on that version may replace it.
    (20, 40, "service restore of the synced version, then a kill between commit and index row"),
    (71, 40, "service restore of the synced version, local edit uploaded over it"),
    (111, 40, "restore of the synced version after the user removed the folder"),
    (137, 40, "restore of the synced version"),
    # The tester: two failing runs within one second (a conflict copy name already taken)
    # changed nothing and were taken for a settled state.
    (187, 40, "second conflict on one file within a second"),
    # The tester: a deletion in the feed drops the row of a kept, unsynced file; its upload
    # then goes without If-Match, as documented, and is a finding, not a failure.
    (373, 40, "re-upload after a deletion in the feed replaces a version created without feed entry"),
    # The tester: a truncation that cut nothing was taken for a new content the user wrote.
    (481, 40, "truncation to more than the file's length"),
]
