"""The steps the power-loss suites built on test_powerloss.py share.

Each of them prepares a directory in its own way (a first run that keeps an
idle journal, a run killed with its list taken, a pack), traces one program
there and replays the trace into every image a power cut may leave. What
does not differ between them lives here: writing a set of files, a disk
whose initial files are what a program left in the work directory itself,
the check that the whole trace replays to what the traced program left, and
the first rule of every image, that a later program settles it.
"""
import os

import test_powerloss as pl


def write_files(directory, files):
    """Writes each name -> bytes of `files` into `directory`."""
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def clean_directory(root, files):
    """A new directory root/clean holding `files`, for an undisturbed run."""
    clean = os.path.join(root, "clean")
    os.mkdir(clean)
    write_files(clean, files)
    return clean


class LeftDisk(pl.Disk):
    """A disk whose stash can keep the inodes of files that programs made in
    the work directory itself, so that a journal naming them names the
    files an image holds."""

    def keep(self, path):
        """Links the file at `path` into the stash and notes its bytes and
        times; returns its key and bytes."""
        data = pl.read(path)
        key = pl.file_key(path)
        link = os.path.join(self.stash, key.replace(":", "-"))
        os.link(path, link)
        st = os.stat(path)
        self.stashed[key] = link
        self.times[key] = (data, st.st_atime_ns, st.st_mtime_ns)
        return key, data

    def take_work_as_initial(self):
        """Makes the files the work directory holds now the initial files of
        every image, in place of those the disk was made with."""
        for link in os.listdir(self.stash):
            os.remove(os.path.join(self.stash, link))
        self.initial, self.stashed, self.times = {}, {}, {}
        for name in os.listdir(self.work):
            self.initial[name] = self.keep(os.path.join(self.work, name))

    def keep_created(self):
        """Keeps the inodes of the files the work directory holds that the
        stash does not have yet: those the traced program created."""
        for name in os.listdir(self.work):
            path = os.path.join(self.work, name)
            if pl.file_key(path) not in self.stashed:
                self.keep(path)


def assert_replays_to_work(test, trace, disk, what):
    """Demands that the whole trace, every write landed, replays to the
    files the traced program (`what`, for the message) left."""
    end = pl.ImageBuilder(trace, disk.initial).at(len(trace.operations()))
    replayed = end.image(end.everything_landed())
    test.assertEqual({name: replayed.contents[f] for name, f in replayed.entries.items()},
                     {name: pl.read(os.path.join(disk.work, name))
                      for name in os.listdir(disk.work)},
                     "the trace does not replay to what the %s left" % what)


def settle_broken(work):
    """Settles `work` with `agendadb check`; the broken rule "settle", as a
    list of (rule, detail), where it does not exit 0, else no rule."""
    checked = pl.run([pl.AGENDADB, "check"], work)
    if checked.returncode == 0:
        return []
    return [("settle", "agendadb check exit %d: %s" % (
        checked.returncode, (checked.stdout + checked.stderr).decode(errors="replace")
        .strip().replace("\n", " | ")[:200]))]
