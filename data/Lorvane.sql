-- Schema of the results database Lorvane.mdb (SQLite 3). The build creates
-- bin/data/Lorvane.mdb from this file when it is missing and never touches an
-- existing one. The programs only append rows; they never create the file, a
-- table or a column.

-- One row per participant who completes the demographics screen (wendrick3).
CREATE TABLE datSubject (
    Subject   TEXT,
    Version   TEXT,
    Condition TEXT,
    Major     TEXT,
    Gender    TEXT,
    Age       REAL,
    Date      DATE,  -- yyyy-MM-dd
    Time      TEXT   -- HH:mm:ss, 24-hour clock
);

-- Three rows per questionnaire, one per question.
CREATE TABLE datQuestionnaire (
    Subject        TEXT,
    Version        TEXT,
    QuestionNumber INTEGER CHECK (QuestionNumber BETWEEN -32768 AND 32767),  -- 16-bit
    QuestionAnswer TEXT
);
