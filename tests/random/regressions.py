"""Seeds the ctest run always includes.

FIXED_SEEDS is the everyday sample, drawn with every move. REGRESSION_SEEDS keeps every seed
that once found a fault, with the number of steps and the moves it was generated with (a seed
stands for the same history only with the same step count and the same generator in
history.py; "classic" is the set of moves before the folder moves came, "folder" the set before the
live folder moves came). The shortest failing history of each
engine fault is also kept as JSON in regressions/, which is replayed as it is, independent of
the generator.
"""

FIXED_SEEDS = list(range(1, 13))
FIXED_STEPS = 30

# (seed, steps, moves, what it found)
REGRESSION_SEEDS: list[tuple[int, int, str, str]] = [
    # The engine: a refused upload (412) moved the local file to its conflict copy before the
    # service's version had arrived; a kill or a failed download in between left the file
    # missing locally for good. Shortest histories: regressions/refused-upload-*.json.
    (62, 40, "classic", "killed while the service's version was half downloaded after a refused upload"),
    (89, 40, "classic", "killed during the download after a refused upload"),
    # The tester's own model: the other party writing back the version the client had last
    # synced is, by tag, no change; a local edit made on that version may replace it.
    (20, 40, "classic", "service restore of the synced version, then a kill between commit and index row"),
    (71, 40, "classic", "service restore of the synced version, local edit uploaded over it"),
    (111, 40, "classic", "restore of the synced version after the user removed the folder"),
    (137, 40, "classic", "restore of the synced version"),
    # The tester: two failing runs within one second (a conflict copy name already taken)
    # changed nothing and were taken for a settled state.
    (187, 40, "classic", "second conflict on one file within a second"),
    # The tester: a deletion in the feed drops the row of a kept, unsynced file; its upload
    # went without any condition then (a finding, not a failure); it is create-only now.
    (373, 40, "classic", "re-upload after a deletion in the feed replaces a version created without feed entry"),
    # The tester: a truncation that cut nothing was taken for a new content the user wrote.
    (481, 40, "classic", "truncation to more than the file's length"),
    # The tester with the folder moves: a user's unsynced edit in the folder back from away,
    # and a file the user emptied, were taken for older copies; a login back to the folder the
    # index describes was taken for a fresh start, its local deletions for missing files; a
    # restore of the synced version was taken for a change that undoes a local deletion.
    (139, 40, "folder", "unsynced edits in a folder back from away"),
    (7072, 40, "folder", "a file emptied by the user while the folder was away"),
    (241, 40, "folder", "back to the folder the index describes, after a local deletion"),
    (6059, 40, "folder", "restore of the synced version of a file deleted locally"),
    # The tester with the live moves: a kill "mid-download" announced fewer bytes than a
    # writer's 12 MB file held, and the service sent a cut version as whole.
    (41146, 30, "all", "a kill mid-download of a file longer than the length announced"),
]
