// Runs the zivo-snapshot command as a user would: it writes its pictures whole or
// not at all.
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

namespace
{
int runSnapshot (const juce::File& folder)
{
    juce::ChildProcess process;
    EXPECT_TRUE (process.start (juce::StringArray { ZIVO_SNAPSHOT_PATH, folder.getFullPathName() },
                                juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return (int) process.getExitCode();
}

int hiddenFilesIn (const juce::File& folder)
{
    return folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*")
         - folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*");
}
}

TEST (SnapshotTool, WritesEveryPictureWholeOrNotAtAll)
{
    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();

    ASSERT_EQ (runSnapshot (folder), 0);
    for (const char* name : { "editor-fresh.png", "editor-programmed.png", "knobs.png", "meters.png" })
        EXPECT_TRUE (juce::ImageFileFormat::loadFrom (folder.getChildFile (name)).isValid()) << name;
    EXPECT_EQ (hiddenFilesIn (folder), 0);

    // A picture that cannot take its place (a folder that is not empty is in the way)
    // fails the run and leaves nothing behind.
    ASSERT_TRUE (folder.getChildFile ("knobs.png").deleteFile());
    ASSERT_TRUE (folder.getChildFile ("knobs.png").getChildFile ("in the way").create());
    EXPECT_EQ (runSnapshot (folder), 1);
    EXPECT_TRUE (folder.getChildFile ("knobs.png").isDirectory());
    EXPECT_EQ (hiddenFilesIn (folder), 0);
    folder.deleteRecursively();
}
