CREATE TABLE IF NOT EXISTS `Base` (
    `name` TEXT PRIMARY KEY,
    `val` TEXT NOT NULL DEFAULT ""
);
CREATE TABLE IF NOT EXISTS `History` (
    `id` TEXT PRIMARY KEY,
    `name` TEXT NOT NULL DEFAULT "",
    `workpath` TEXT NOT NULL DEFAULT "",
    `createtime` INTEGER NOT NULL DEFAULT 0,
    `startcount` INTEGER NOT NULL DEFAULT 0,
    `listfile` TEXT NOT NULL DEFAULT "",
    `sourcetype` INTEGER NOT NULL DEFAULT 0
);
INSERT INTO `Base`(name,val) VALUES('focus','');
INSERT INTO `Base`(name,val) VALUES('version','1');
